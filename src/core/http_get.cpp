#include "core/http_get.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "client/dial.h"
#include "client/exchange.h"
#include "client/idle_pool.h"
#include "core/http_url.h"
#include "util/text.h"

namespace msup::core {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The client follows at most this many redirects for one request, like common HTTP clients.
constexpr int kMaxRedirects = 10;

bool IsRedirect(http::status status) {
  switch (status) {
    case http::status::moved_permanently:
    case http::status::found:
    case http::status::see_other:
    case http::status::temporary_redirect:
    case http::status::permanent_redirect:
      return true;
    default:
      return false;
  }
}

std::string HostHeader(const HttpUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return url.port == "80" ? host : host + ":" + url.port;
}

}  // namespace

net::awaitable<Result<std::string>> HttpGet(std::string address, client::IdlePool* pool,
                                            std::chrono::steady_clock::duration limit,
                                            size_t max_body) {
  auto url = ParseHttpUrl(address);
  if (!url) co_return url.error();
  const HttpUrl origin = *url;
  auto executor = co_await net::this_coro::executor;
  // The pool's connections belong to its event loop; a poll elsewhere opens its own.
  if (pool != nullptr && pool->executor() != executor) pool = nullptr;
  const client::Endpoint endpoint{origin.host, origin.port};
  const std::string origin_key = endpoint.HostPort();
  const client::AnswerLimits limits{.head = 8 * 1024, .body = max_body, .no_body = false};
  // One deadline for the whole poll, redirects and a retry included.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string current = address;
  for (int redirects = 0;; ++redirects) {
    client::Request request{http::verb::get, url->target, 11};
    request.set(http::field::host, HostHeader(*url));
    request.set(http::field::user_agent, "multiserver");

    std::unique_ptr<client::Connection> conn;
    if (pool != nullptr) conn = pool->Take(origin_key);
    client::Exchanged exchanged;
    for (;;) {
      const bool reused = conn != nullptr;
      if (!reused) {
        auto dialed = co_await client::Dial(endpoint, deadline);
        if (!dialed) co_return Error::Format("Get \"{}\": {}", current, dialed.error().message());
        conn = std::make_unique<client::Connection>(*std::move(dialed));
      }
      conn->stream.expires_at(deadline);
      exchanged = co_await client::Exchange(conn->stream, conn->buffer, request, limits);
      // An idle connection that the peer has closed fails before any answer arrives: the
      // request is made once more on a new connection.
      if (reused && exchanged.ec && !exchanged.answered && exchanged.ec != beast::error::timeout) {
        conn = nullptr;
        continue;
      }
      break;
    }
    if (exchanged.ec) {
      co_return Error::Format("Get \"{}\": {}: {}", current, exchanged.step,
                              exchanged.ec.message());
    }
    conn->stream.expires_never();
    if (pool != nullptr && exchanged.reusable) {
      pool->Put(origin_key, std::move(conn));
    } else {
      boost::system::error_code ignored;
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    auto& response = exchanged.answer;
    auto location = response.find(http::field::location);
    if (!IsRedirect(response.result()) || location == response.end() || location->value().empty()) {
      co_return std::move(response.body());
    }
    if (redirects == kMaxRedirects) {
      co_return Error::Format("Get \"{}\": stopped after {} redirects", current, kMaxRedirects);
    }
    auto next = ResolveLocation(*url, location->value());
    if (!next) co_return Error::Format("Get \"{}\": {}", current, next.error().message());
    if (!textutil::EqualFold(next->host, origin.host) || next->port != origin.port) {
      co_return Error::Format("Get \"{}\": redirect to \"{}\" leaves {}: not followed", current,
                              std::string(location->value()), HostHeader(origin));
    }
    url = std::move(next);
    current = std::string(location->value());
  }
}

}  // namespace msup::core
