#include "core/http_get.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>

#include "core/health_pool.h"
#include "core/http_url.h"
#include "platform/descriptors.h"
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

// The addresses of `url`'s host: a literal address directly, a name through the resolver,
// which has no deadline of its own and is raced against the poll's.
net::awaitable<Result<tcp::resolver::results_type>> Resolve(
    const HttpUrl& url, std::chrono::steady_clock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  net::steady_timer timer(executor, deadline);
  auto outcome =
      co_await (resolver.async_resolve(url.host, url.port, net::as_tuple(net::use_awaitable)) ||
                timer.async_wait(net::as_tuple(net::use_awaitable)));
  if (outcome.index() == 1) co_return Error::Format("lookup {}: timed out", url.host);
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return Error::Format("lookup {}: {}", url.host, ec.message());
  co_return results;
}

// ---- The GET client ----

// Opens `stream` to `url`'s host and port; the error text is what follows "Get <url>: ".
net::awaitable<Result<>> Dial(beast::tcp_stream& stream, const HttpUrl& url,
                              std::chrono::steady_clock::time_point deadline) {
  boost::system::error_code ec;
  auto literal = net::ip::make_address(url.host, ec);
  if (!ec) {
    unsigned short port = static_cast<unsigned short>(std::stoul(url.port));
    std::tie(ec) = co_await stream.async_connect(tcp::endpoint(literal, port),
                                                 net::as_tuple(net::use_awaitable));
  } else {
    auto endpoints = co_await Resolve(url, deadline);
    if (!endpoints) co_return endpoints.error();
    std::tie(ec, std::ignore) =
        co_await stream.async_connect(*endpoints, net::as_tuple(net::use_awaitable));
  }
  if (ec) co_return Error::Format("dial tcp {}: {}", HostHeader(url), ec.message());
  // Instances started while this connection is open must not inherit its socket.
  platform::SetNoInherit(stream.socket());
  co_return Ok();
}

// What one request and its answer on an open connection came to.
struct Exchanged {
  boost::system::error_code ec;
  std::string_view step;  // "write" or "read", when ec is set
  bool answered = false;  // some of an answer arrived
  bool reusable = false;  // the answer is complete and the connection may carry another
  http::response<http::string_body> response;
};

net::awaitable<Exchanged> Exchange(beast::tcp_stream& stream,
                                   const http::request<http::empty_body>& request,
                                   size_t max_body) {
  Exchanged out;
  std::tie(out.ec, std::ignore) =
      co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
  if (out.ec) {
    out.step = "write";
    co_return out;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  size_t received = 0;
  std::tie(out.ec, received) =
      co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  out.answered = received > 0 || parser.got_some() || buffer.size() > 0;
  if (out.ec) {
    out.step = "read";
    co_return out;
  }
  // An answer that ends at the close of the connection, or bytes after it, end the connection.
  out.reusable = parser.get().keep_alive() && !parser.need_eof() && buffer.size() == 0;
  out.response = parser.release();
  co_return out;
}

}  // namespace

net::awaitable<Result<std::string>> HttpGet(std::string address, HealthConnectionPool* pool,
                                            std::chrono::steady_clock::duration limit,
                                            size_t max_body) {
  auto url = ParseHttpUrl(address);
  if (!url) co_return url.error();
  const HttpUrl origin = *url;
  auto executor = co_await net::this_coro::executor;
  // The pool's connections belong to its event loop; a poll elsewhere opens its own.
  if (pool != nullptr && pool->executor() != executor) pool = nullptr;
  const std::string origin_key = origin.host + ":" + origin.port;
  // One deadline for the whole poll, redirects and a retry included.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string current = address;
  for (int redirects = 0;; ++redirects) {
    const bool pooled = pool != nullptr;
    http::request<http::empty_body> request{http::verb::get, url->target, 11};
    request.set(http::field::host, HostHeader(*url));
    request.set(http::field::user_agent, "multiserver");

    std::optional<tcp::socket> idle;
    if (pooled) idle = pool->Take(origin_key);
    std::optional<beast::tcp_stream> stream;
    Exchanged exchanged;
    for (;;) {
      const bool reused = idle.has_value();
      if (reused) {
        stream.emplace(*std::move(idle));
        idle.reset();
      } else {
        stream.emplace(executor);
        stream->expires_at(deadline);
        auto dialed = co_await Dial(*stream, *url, deadline);
        if (!dialed) co_return Error::Format("Get \"{}\": {}", current, dialed.error().message());
      }
      stream->expires_at(deadline);
      exchanged = co_await Exchange(*stream, request, max_body);
      // An idle connection that the peer has closed fails before any answer arrives: the
      // request is made once more on a new connection.
      if (reused && exchanged.ec && !exchanged.answered && exchanged.ec != beast::error::timeout) {
        continue;
      }
      break;
    }
    if (exchanged.ec) {
      co_return Error::Format("Get \"{}\": {}: {}", current, exchanged.step,
                              exchanged.ec.message());
    }
    if (pooled && exchanged.reusable) {
      pool->Put(origin_key, stream->release_socket());
    } else {
      boost::system::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    auto& response = exchanged.response;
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
