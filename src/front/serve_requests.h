#pragma once
// The requests of one browser connection over any stream, plain or TLS: what the HTTP serving
// (connection.cpp) and the HTTPS serving (https_connection.cpp) share. Included by those two
// only; each compiles the serving for its own stream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "front/connection.h"
#include "front/request.h"
#include "front/request_parser.h"
#include "front/send.h"
#include "front/tunnel.h"
#include "util/log.h"
#include "util/text.h"

namespace msup::front::serving {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The browser's side of a tunnel.
template <class Stream>
class StreamConn : public HijackedConn {
 public:
  explicit StreamConn(Stream& stream) : stream_(stream) {}
  net::awaitable<std::pair<beast::error_code, size_t>> ReadSome(
      net::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, kAsTuple);
    co_return std::pair{ec, n};
  }
  net::awaitable<beast::error_code> WriteAll(net::const_buffer buffer) override {
    auto [ec, n] = co_await net::async_write(stream_, buffer, kAsTuple);
    co_return ec;
  }
  void Close() override {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

 private:
  Stream& stream_;
};

// The status that answers a request that could not be read, or nothing when the connection
// just ended.
std::optional<http::status> ReadFailureStatus(const beast::error_code& ec,
                                              const RequestParser& parser);

// The router's reply; a failure raised while routing is logged with the stack and answered 500
// with an empty body, or, when the request asked for a protocol switch, ends the connection
// (it may already be in the middle of one).
net::awaitable<Reply> RouteRecovered(const FrontRouter& router, Request& req);

// Compresses the answer's body once, as the request allows, right before it is sent. The
// status that answers instead when the compressed body could not be kept (then nothing valid
// can be sent): 502 when the temporary-file budget refused it, else 500.
std::optional<http::status> Compress(Response& response, const Request& req);

inline std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point began) {
  return std::chrono::steady_clock::now() - began;
}

// The read buffer of a connection never grows past this: a head over kMaxHeaderBytes is refused
// before, and a body passes through in pieces.
inline constexpr size_t kReadBufferLimit = 64 * 1024;
// A kept-alive connection's wait for its next request reads this much at first.
inline constexpr size_t kFirstReadBytes = 4 * 1024;

template <class Stream>
net::awaitable<void> ServeRequests(LoopState& state, Stream& stream, const Admitted& admitted) {
  auto& lowest = beast::get_lowest_layer(stream);
  const ReadDeadlines& deadlines = state.bounds.deadlines;
  // Every body of this connection is counted in its client address's share of the budget.
  const SpoolShare spool(state.spool.get(), state.spool->Client(admitted.client));
  beast::flat_buffer buffer(kReadBufferLimit);  // kept across the requests of the connection
  // The first request's head is due from the connection's start; a later one's from its first
  // byte. (A stream whose deadline passed is closed by it: nothing can be answered then.)
  auto head_due = std::chrono::steady_clock::now() + deadlines.header;
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer.size() == 0) {
        // Idle between requests: what a large request needed is given back while it waits.
        if (buffer.capacity() > kFirstReadBytes) buffer.shrink_to_fit();
        lowest.expires_after(deadlines.idle);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadBytes), kAsTuple);
        if (ec) break;
        buffer.commit(n);
      }
      head_due = std::chrono::steady_clock::now() + deadlines.header;
    }
    lowest.expires_at(head_due);
    RequestParser parser(spool);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
    lowest.expires_never();
    if (!ec) {
      if (auto fault = Framing(parser.Message())) {
        log::Warning("http: refused request", {{"error", fault->message()}});
        co_await Refuse(stream, http::status::bad_request);
        state.metrics->RequestServed(400, {});
        break;
      }
    }
    if (ec) {
      if (auto status = ReadFailureStatus(ec, parser)) {
        co_await Refuse(stream, *status);
        state.metrics->RequestServed(static_cast<int>(*status), {});
      }
      break;
    }
    const auto began = std::chrono::steady_clock::now();
    if (textutil::EqualFold(parser.Message()[http::field::expect], "100-continue") &&
        parser.Message().version() >= 11 && !parser.is_done()) {
      lowest.expires_after(kSendIdleLimit);
      auto [wec, wn] = co_await net::async_write(
          stream, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), kAsTuple);
      lowest.expires_never();
      if (wec) break;
    }
    // The body must keep moving: each read gets the body deadline anew.
    beast::error_code bec;
    while (!bec && !parser.is_done()) {
      lowest.expires_after(deadlines.body);
      std::tie(bec, std::ignore) = co_await http::async_read_some(stream, buffer, parser, kAsTuple);
    }
    lowest.expires_never();
    if (bec) {
      if (auto status = ReadFailureStatus(bec, parser)) {
        if (parser.Failure()) {
          log::Error(IsSpoolRefusal(*parser.Failure()) ? "http: refused request body"
                                                       : "http: could not keep request body",
                     {{"error", parser.Failure()->message()}});
        }
        co_await Refuse(stream, *status);
        state.metrics->RequestServed(static_cast<int>(*status), Since(began));
      }
      break;
    }
    bool keep_alive = parser.keep_alive();
    Request req =
        MakeRequest(std::move(parser.Message()), admitted.remote_addr, std::move(parser.Body()));
    Reply reply = co_await RouteRecovered(state.router, req);

    if (auto* upgrade = std::get_if<Upgrade>(&reply)) {
      StreamConn<Stream> browser(stream);
      browser.buffered = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      co_await RunTunnel(browser, std::move(*upgrade));
      break;
    }
    auto* response = std::get_if<Response>(&reply);
    if (response == nullptr) break;  // closed without an answer
    if (auto failed = Compress(*response, req)) {
      co_await Refuse(stream, *failed);
      state.metrics->RequestServed(static_cast<int>(*failed), Since(began));
      break;
    }
    bool head = req.message.method() == http::verb::head;
    auto failed = co_await SendResponse(stream, *response, req.message.version(), head, keep_alive);
    state.metrics->RequestServed(response->status, Since(began));
    if (failed) break;
    if (!keep_alive) break;
  }
}

template <class Stream>
net::awaitable<void> ServeStream(std::shared_ptr<LoopState> state, Stream& stream,
                                 const Admitted& admitted) {
  // Counted open from here until the socket is closed below.
  state->metrics->ConnectionOpened();
  // Nothing that goes wrong on one connection may reach the event loop: it ends this
  // connection only.
  try {
    co_await ServeRequests(*state, stream, admitted);
  } catch (const std::exception& e) {
    log::Error("http: connection failed", {{"error", e.what()}});
  } catch (...) {
    log::Error("http: connection failed", {{"error", "unknown exception"}});
  }
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
  state->metrics->ConnectionClosed();
}

}  // namespace msup::front::serving
