#pragma once
// The front router: current-server selection, /set-server, and forwarding with retries.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/server.h"
#include "front/request.h"
#include "front/response_writer.h"
#include "front/reverse_proxy.h"
#include "sessions/cookie_store.h"

namespace msup::front {

// The name of the cookie session that remembers a browser's current server.
inline constexpr const char* kCurrentServerSession = "current-server";

// Holds no state of its own: the instance list, their proxies (proxies[i] forwards to
// servers[i]) and the front session store are borrowed and must outlive it. Safe for
// concurrent use.
class rudodIrerodorHandler {
 public:
  rudodIrerodorHandler(const core::InstanceList& servers,
                       const std::vector<std::unique_ptr<ReverseProxy>>& proxies,
                       const sessions::CookieStore& store)
      : servers_(servers), proxies_(proxies), store_(store) {}

  // The whole chain: client address, compression, recovery, routing.
  Handler Router() const;

  // The instance for this request: the query value `server` (stored in the cookie), else the
  // cookie, else 0. Nothing when the query value is not an integer: then 400 was answered.
  std::optional<int64_t> getCurrentServer(ResponseWriter& w, Request& req) const;
  // Stores `number` in the request's current-server session and adds its Set-Cookie to `w`.
  void setCurrentServer(ResponseWriter& w, Request& req, int64_t number) const;
  // GET /set-server?server=N&url=TARGET
  boost::asio::awaitable<void> setServer(ResponseWriter& w, Request& req) const;
  // Every other request: forwards to the current server, then tries the others when the page
  // was not found there.
  boost::asio::awaitable<void> index(ResponseWriter& w, Request& req) const;

 private:
  const core::InstanceList& servers_;
  const std::vector<std::unique_ptr<ReverseProxy>>& proxies_;
  const sessions::CookieStore& store_;
};

}  // namespace msup::front
