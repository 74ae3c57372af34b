#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>

#include "routes.h"
#include "util/log.h"

namespace msup::standin {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;

// Longer than the idle time of common client connection pools (90 s), so a pooled connection
// is normally dropped by the client first.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kLivePeriod = std::chrono::seconds(1);
constexpr size_t kMaxRequestBody = 1024 * 1024;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// One WebSocket client of /api/live. The writer loop and the reader share it; whichever ends
// first closes the socket so that the other ends as well.
struct LiveSession {
  explicit LiveSession(beast::tcp_stream stream)
      : ws(std::move(stream)), timer(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  net::steady_timer timer;
  bool done = false;
};

// Reads and drops client messages; reading is also what answers pings and the close handshake.
net::awaitable<void> ReadLive(std::shared_ptr<LiveSession> session) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await session->ws.async_read(buffer, kTuple);
    if (ec) break;
    buffer.consume(n);
  }
  session->done = true;
  session->timer.cancel();
}

net::awaitable<void> RunLive(beast::tcp_stream stream, Request request, const Instance& instance) {
  stream.expires_never();  // the WebSocket's own timeouts take over
  auto session = std::make_shared<LiveSession>(std::move(stream));
  session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  session->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, kVersion); }));
  if (auto [ec] = co_await session->ws.async_accept(request, kTuple); ec) co_return;
  net::co_spawn(session->ws.get_executor(), ReadLive(session), net::detached);
  while (!session->done) {
    auto [ec, n] = co_await session->ws.async_write(net::buffer(LiveUpdate(instance)), kTuple);
    if (ec || session->done) break;
    session->timer.expires_after(kLivePeriod);
    co_await session->timer.async_wait(kTuple);
  }
  beast::error_code ignored;
  beast::get_lowest_layer(session->ws).socket().close(ignored);
}

net::awaitable<void> RunSession(beast::tcp_stream stream, const Instance& instance) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    stream.expires_after(kIdleTimeout);
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_ec) break;  // closed by the client, idle timeout or a malformed request
    Request request = parser.release();
    if (websocket::is_upgrade(request) && DecodedPath(request.target()) == kLivePath) {
      co_await RunLive(std::move(stream), std::move(request), instance);
      co_return;
    }
    Response response = HandleRequest(request, instance);
    stream.expires_after(kWriteTimeout);
    auto [write_ec, write_n] = co_await http::async_write(stream, response, kTuple);
    if (write_ec || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

net::awaitable<void> Serve(tcp::acceptor acceptor, const Instance& instance) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Running out of descriptors and the like: keep serving the connections we have.
      log::Warning("Could not accept a connection", {{"error", ec.message()}});
      net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    net::co_spawn(acceptor.get_executor(),
                  RunSession(beast::tcp_stream(std::move(socket)), instance), net::detached);
  }
}

}  // namespace msup::standin
