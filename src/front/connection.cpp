#include "front/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/stacktrace.hpp>
#include <exception>
#include <optional>
#include <sstream>

#include "front/compression.h"
#include "front/request.h"
#include "front/request_parser.h"
#include "front/send.h"
#include "front/tunnel.h"
#include "util/log.h"
#include "util/text.h"

namespace msup::front {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// Time a TLS client has to complete its handshake.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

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

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The status that answers a request that could not be read, or nothing when the connection
// just ended.
std::optional<http::status> ReadFailureStatus(const beast::error_code& ec,
                                              const RequestParser& parser) {
  if (parser.Failure()) {
    return IsSpoolRefusal(*parser.Failure()) ? http::status::service_unavailable
                                             : http::status::internal_server_error;
  }
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (IsParseError(ec)) return http::status::bad_request;
  return std::nullopt;
}

// The router's reply; a failure raised while routing is logged with the stack and answered 500
// with an empty body, or, when the request asked for a protocol switch, ends the connection
// (it may already be in the middle of one).
net::awaitable<Reply> RouteRecovered(const FrontRouter& router, Request& req) {
  std::string what = "unknown exception";
  std::string stack;
  try {
    co_return co_await router.Route(req);
  } catch (const std::exception& e) {
    what = e.what();
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    stack = trace.str();
  } catch (...) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    stack = trace.str();
  }
  log::Error("http: panic serving request", {{"error", what}, {"stack", stack}});
  if (req.message[http::field::connection] == "Upgrade") co_return CloseWithoutAnswer{};
  Response failed;
  failed.status = static_cast<int>(http::status::internal_server_error);
  co_return failed;
}

// Compresses the answer's body once, as the request allows, right before it is sent. The
// status that answers instead when the compressed body could not be kept (then nothing valid
// can be sent): 502 when the temporary-file budget refused it, else 500.
std::optional<http::status> Compress(Response& response, const Request& req) {
  std::string encoding = ChooseEncoding(req.message);
  if (!MarkCompressed(response.header, encoding)) return std::nullopt;
  if (req.message.method() == http::verb::head || IsBodilessStatus(response.status)) {
    return std::nullopt;
  }
  auto compressed = CompressBody(response.body, encoding);
  if (!compressed) {
    log::Error("http: could not keep answer", {{"error", compressed.error().message()}});
    return IsSpoolRefusal(compressed.error()) ? http::status::bad_gateway
                                              : http::status::internal_server_error;
  }
  response.body = std::move(*compressed);
  return std::nullopt;
}

std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point began) {
  return std::chrono::steady_clock::now() - began;
}

// The read buffer of a connection never grows past this: a head over kMaxHeaderBytes is refused
// before, and a body passes through in pieces.
constexpr size_t kReadBufferLimit = 64 * 1024;
// A kept-alive connection's wait for its next request reads this much at first.
constexpr size_t kFirstReadBytes = 4 * 1024;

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

}  // namespace

LoopState::LoopState(net::any_io_executor executor, const core::InstanceList& servers,
                     const core::NameRegistry& names, const std::string& session_key,
                     std::shared_ptr<SpoolBudget> spool, std::shared_ptr<PagePool> page_pool,
                     std::shared_ptr<FrontMetrics> metrics,
                     std::shared_ptr<const StatusPages> status, BrowserBounds bounds,
                     bool switcher_from_monitor)
    : executor(executor),
      spool(std::move(spool)),
      bounds(std::move(bounds)),
      metrics(std::move(metrics)),
      status(std::move(status)),
      store(sessions::NewCookieStore({session_key})),
      instance_connections(executor, kInstancePoolLimits),
      health_polls(executor),
      pages(servers, names, std::move(page_pool), health_polls, this->metrics.get(),
            switcher_from_monitor),
      router(servers, proxies, pages, store, this->status.get()) {
  for (const auto& server : servers) {
    proxies.push_back(
        std::make_unique<ReverseProxy>(instance_connections, server->Target, this->spool.get()));
  }
}

net::awaitable<void> ServeHttp(std::shared_ptr<LoopState> state, tcp::socket socket,
                               Admitted admitted) {
  beast::tcp_stream stream(std::move(socket));
  co_await ServeStream(std::move(state), stream, admitted);
}

net::awaitable<void> ServeHttps(std::shared_ptr<LoopState> state,
                                std::shared_ptr<net::ssl::context> context, tcp::socket socket,
                                Admitted admitted) {
  AdmissionCounter::Slot handshake;
  auto refused = state->bounds.handshakes->TryTake(admitted.client, handshake);
  if (refused != AdmissionCounter::Refusal::kNone) {
    state->bounds.handshake_refusals->Refused(
        refused == AdmissionCounter::Refusal::kTotal
            ? fmt::format("{} handshakes under way, the limit", state->bounds.handshakes->Total())
            : fmt::format("client {} has {} handshakes under way, its share", admitted.client,
                          state->bounds.handshakes->PerKey()));
    beast::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
  // A client that does not finish its handshake in time is dropped.
  beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
  auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, kAsTuple);
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  handshake = {};
  co_await ServeStream(std::move(state), stream, admitted);
}

}  // namespace msup::front
