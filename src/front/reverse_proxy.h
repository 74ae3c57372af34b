#pragma once
// The forwarding proxy of one instance, with its own pool of kept-alive connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/server.h"
#include "front/idle_pool.h"
#include "front/reply.h"
#include "front/request.h"

namespace msup::front {

// Idle connections kept per instance by each event loop (as many as the browser connections a
// loop serves at once under load, so that a busy front does not dial and close all the time); a
// connection returned beyond this is closed.
constexpr size_t kMaxIdleConnsPerInstance = 128;
// Size of an answer's body, as for a request's (kMaxRequestBody): an answer this large is no
// page an instance serves.
constexpr uint64_t kMaxAnswerBody = uint64_t{4} << 30;

// The instance's answer broke off after its header was read: what was read, and the failure.
struct BrokenAnswer {
  int status = 0;
  boost::beast::http::fields header;
  std::string error;
};

// What one exchange with an instance yields: its whole answer (hop-by-hop headers removed; an
// instance that cannot be reached is logged and answered 502 with an empty body), the protocol
// switch it accepted, or an answer that broke off.
using InstanceReply = std::variant<Response, Upgrade, BrokenAnswer>;

// True when a request may be sent a second time without the instance acting on it twice: GET,
// HEAD, OPTIONS or TRACE without a body, or any request that carries an Idempotency-Key.
bool IsReplayable(const Request& req);

// Used by the tasks of one event loop only: the pool needs no lock. The front makes one proxy
// per instance on each of its loops; each keeps its own connections (on a miss it dials).
class ReverseProxy {
 public:
  // The bodies of answers are counted in `spool` (null: no budget), which must outlive them.
  ReverseProxy(boost::asio::any_io_executor executor, core::Endpoint target,
               SpoolBudget* spool = nullptr);
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Sends a copy of `req` to the instance and reads its answer whole (the body in memory, in a
  // temporary file when large). When a kept-alive connection fails before any byte of an
  // answer, a replayable request (IsReplayable) is sent once more on a fresh connection; any
  // other request is answered 502 then, as the instance may have acted on it. An answer that
  // cannot be forwarded as it is (a status below 100, a body over kMaxAnswerBody, unclear
  // framing) or kept (refused by the budget, the temporary file failed) is logged and answered
  // 502, since nothing of it was passed on yet.
  boost::asio::awaitable<InstanceReply> Exchange(const Request& req);

  // Idle pooled connections right now (on the proxy's loop).
  size_t IdleConnections() const { return pool_.Size(); }

 private:
  boost::asio::any_io_executor executor_;
  core::Endpoint target_;
  SpoolBudget* spool_;
  IdlePool pool_;
};

}  // namespace msup::front
