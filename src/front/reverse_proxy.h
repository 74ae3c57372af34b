#pragma once
// The forwarding proxy of one instance, with its own pool of kept-alive connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "core/server.h"
#include "front/request.h"
#include "front/response_writer.h"

namespace msup::front {

// Idle connections kept per instance; a connection returned beyond this is closed.
constexpr size_t kMaxIdleConnsPerInstance = 32;

// Safe for concurrent use by many request tasks.
class ReverseProxy {
 public:
  // `servers` and `names` (the instance list and their names, for page rewriting) must outlive
  // the proxy.
  ReverseProxy(boost::asio::any_io_executor executor, int64_t number, core::Endpoint target,
               const core::InstanceList& servers, const core::NameRegistry& names);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Sends a copy of `req` to the instance and writes its answer into `w`: headers, then the
  // status, then the body (HTML pages rewritten). An unreachable instance or a failed rewrite
  // is answered 502 with an empty body. A protocol switch takes over the browser connection
  // through w.Hijack() and copies bytes both ways until either side closes. Throws ProxyAbort
  // when the answer breaks off after its status was read.
  boost::asio::awaitable<void> Forward(ResponseWriter& w, const Request& req);

  // Idle pooled connections right now (for tests).
  size_t IdleConnections() const;

 private:
  struct Pool;
  int64_t number_;
  core::Endpoint target_;
  const core::InstanceList& servers_;
  const core::NameRegistry& names_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace msup::front
