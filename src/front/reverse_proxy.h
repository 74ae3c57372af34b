#pragma once
// The forwarding proxy of one instance, with its own pool of kept-alive connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "client/dial.h"
#include "client/idle_pool.h"
#include "front/reply.h"
#include "front/request.h"

namespace msup::front {

// The kept-alive instance connections of each event loop: per instance as many as the browser
// connections a loop serves at once under load (so that a busy front does not dial and close all
// the time), each retired after 60 s idle or 1000 exchanges (nginx's upstream defaults).
inline constexpr client::PoolLimits kInstancePoolLimits = {
    .max_idle = 128, .idle_timeout = std::chrono::seconds(60), .max_exchanges = 1000};
// A connection to an instance must be open within this: loopback refuses or accepts at once,
// unless the instance's backlog is full (a hung instance), where the dial would otherwise wait
// for the system's SYN retries (about two minutes).
inline constexpr auto kInstanceDialLimit = std::chrono::seconds(10);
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
// per instance on each of its loops, which keeps its idle connections in the loop's `pool` (on a
// miss it dials).
class ReverseProxy {
 public:
  // `pool` is the loop's and must outlive the proxy; the bodies of answers are counted in `spool`
  // (null: no budget), which must outlive them.
  ReverseProxy(client::IdlePool& pool, client::Endpoint target, SpoolBudget* spool = nullptr);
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

  // Idle pooled connections right now (on the proxy's loop, to every instance).
  size_t IdleConnections() const { return pool_.IdleCount(); }

 private:
  client::IdlePool& pool_;
  const client::Endpoint target_;
  const std::string origin_;  // target_.HostPort(): the key of its idle connections
  SpoolBudget* spool_;
};

}  // namespace msup::front
