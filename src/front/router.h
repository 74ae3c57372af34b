#pragma once
// The front router: current-server selection, /set-server, and forwarding with retries. Each
// request yields a Reply value.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/server.h"
#include "front/page_step.h"
#include "front/reply.h"
#include "front/request.h"
#include "front/reverse_proxy.h"
#include "front/status_pages.h"
#include "sessions/cookie_store.h"

namespace msup::front {

// The name of the cookie session that remembers a browser's current server.
inline constexpr const char* kCurrentServerSession = "current-server";

// Holds no state of its own: the instance list, their proxies (proxies[i] forwards to
// servers[i]), the page step, the front session store and the status pages (none: the front
// answers no status paths) are borrowed and must outlive it.
// Used by the tasks of one event loop (the proxies are that loop's).
class FrontRouter {
 public:
  FrontRouter(const core::InstanceList& servers,
              const std::vector<std::unique_ptr<ReverseProxy>>& proxies, const PageStep& pages,
              const sessions::CookieStore& store, const StatusPages* status = nullptr)
      : servers_(servers), proxies_(proxies), pages_(pages), store_(store), status_(status) {}

  // The answer to one request: the client address is taken from the forwarding headers, then
  // a method outside the nine standard ones is answered 405, the status paths that the
  // connection's client may read are answered by the status pages, GET /set-server goes to
  // setServer and everything else to index.
  boost::asio::awaitable<Reply> Route(Request& req) const;

  // The instance for this request: the query value `server` (stored in the cookie, whose
  // Set-Cookie is added to `header`), else the cookie, else 0. Nothing when the query value
  // is not an integer.
  std::optional<int64_t> getCurrentServer(Request& req, boost::beast::http::fields& header) const;
  // Stores `number` in the request's current-server session and adds its Set-Cookie to
  // `header`.
  void setCurrentServer(Request& req, int64_t number, boost::beast::http::fields& header) const;
  // GET /set-server?server=N&url=TARGET
  Response setServer(Request& req) const;
  // Every other request: forwards to the current server, then tries the others when the page
  // was not found there.
  boost::asio::awaitable<Reply> index(Request& req) const;

 private:
  // Instance i's answer to `req`, after the page step.
  boost::asio::awaitable<Reply> Ask(size_t i, const Request& req) const;

  const core::InstanceList& servers_;
  const std::vector<std::unique_ptr<ReverseProxy>>& proxies_;
  const PageStep& pages_;
  const sessions::CookieStore& store_;
  const StatusPages* status_;
};

}  // namespace msup::front
