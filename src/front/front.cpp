#include "front/front.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <exception>
#include <optional>

#include "front/middleware.h"
#include "front/request.h"
#include "front/request_parser.h"
#include "front/response_buffer.h"
#include "front/reverse_proxy.h"
#include "front/router.h"
#include "front/tls.h"
#include "platform/descriptors.h"
#include "sessions/cookie_store.h"
#include "util/log.h"

namespace msup::front {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// Time a TLS client has to complete its handshake.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// After a refusal, what the client still sends is read and dropped for at most this long or
// this many bytes.
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8 << 20;
// Back-off after a failed accept (for example no free file descriptors).
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);

struct FrontState {
  FrontState(net::any_io_executor executor, const core::InstanceList& servers,
             const core::NameRegistry& names, const std::string& session_key)
      : store(sessions::NewCookieStore({session_key})) {
    for (const auto& server : servers) {
      proxies.push_back(
          std::make_unique<ReverseProxy>(executor, server->Number, server->Target, servers, names));
    }
    router = std::make_unique<rudodIrerodorHandler>(servers, proxies, store);
    handler = router->Router();
  }
  sessions::CookieStore store;
  std::vector<std::unique_ptr<ReverseProxy>> proxies;
  std::unique_ptr<rudodIrerodorHandler> router;
  Handler handler;
};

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

// Records the handler's answer for the connection to send; hands the connection over on
// request.
template <class Stream>
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Stream& stream, beast::flat_buffer& buffer) : conn_(stream), buffer_(buffer) {}

  http::fields& Header() override { return header_; }
  size_t Write(std::string_view bytes) override {
    if (hijacked_) return 0;
    if (status_ == 0) status_ = 200;
    if (auto kept = body_.Append(bytes); !kept) {
      if (!failed_) failed_ = kept.error();
      return 0;
    }
    return bytes.size();
  }
  void WriteBody(BodyBuffer&& body) override {
    if (hijacked_) return;
    if (status_ == 0) status_ = 200;
    if (body_.Empty()) {
      body_ = std::move(body);
    } else {
      ResponseWriter::WriteBody(std::move(body));
    }
  }
  void WriteHeader(int status) override {
    // The first valid status counts; interim (1xx) answers are not relayed.
    if (hijacked_ || status_ != 0 || status < 200 || status > 999) return;
    status_ = status;
  }
  bool CanHijack() const override { return true; }
  Result<HijackedConn*> Hijack() override {
    if (hijacked_) return Error::Format("http: connection has been hijacked");
    hijacked_ = true;
    conn_.buffered = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return &conn_;
  }

  bool hijacked() const { return hijacked_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  http::fields& header() { return header_; }
  const BodyBuffer& body() const { return body_; }
  // The first failure to keep body bytes: the answer cannot be sent whole.
  const std::optional<Error>& failed() const { return failed_; }

 private:
  StreamConn<Stream> conn_;
  beast::flat_buffer& buffer_;
  http::fields header_;
  int status_ = 0;
  BodyBuffer body_;
  std::optional<Error> failed_;
  bool hijacked_ = false;
};

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A short plain-text answer after which the connection is closed.
std::string Refusal(http::status status) {
  std::string body = fmt::format("{} {}", static_cast<unsigned>(status),
                                 std::string_view(http::obsolete_reason(status)));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body, body.size(), body);
}

// The status that answers a request that could not be read, or nothing when the connection
// just ended.
std::optional<http::status> ReadFailureStatus(const beast::error_code& ec,
                                              const RequestParser& parser) {
  if (parser.Failure()) return http::status::internal_server_error;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (IsParseError(ec)) return http::status::bad_request;
  return std::nullopt;
}

// Writes a refusal, then reads and drops what the client still sends for a short, bounded
// while, so that closing the connection does not reset it before the refusal was read.
template <class Stream>
net::awaitable<void> Refuse(Stream& stream, http::status status) {
  std::string text = Refusal(status);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(kSendIdleLimit);
  auto [ec, n] = co_await net::async_write(stream, net::buffer(text), kAsTuple);
  if (!ec) {
    beast::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest.expires_after(kLingerLimit);
    std::string sink(16 * 1024, '\0');
    size_t drained = 0;
    while (drained < kLingerBytes) {
      auto [rec, got] = co_await lowest.async_read_some(net::buffer(sink), kAsTuple);
      if (rec) break;
      drained += got;
    }
  }
  lowest.expires_never();
}

template <class Stream>
net::awaitable<beast::error_code> SendAnswer(Stream& stream, ConnWriter<Stream>& w,
                                             const http::request<http::string_body>& request,
                                             bool keep_alive) {
  http::response<http::empty_body> res;
  res.version(request.version() == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(w.status()));
  for (const auto& field : w.header()) res.insert(field.name_string(), field.value());
  int status = w.status();
  bool head = request.method() == http::verb::head;
  bool bodiless = status < 200 || status == 204 || status == 304;
  res.erase(http::field::transfer_encoding);
  res.keep_alive(keep_alive);
  bool chunked = false;
  if (bodiless) {
    res.erase(http::field::content_length);
  } else if (!head) {
    // A compressed answer has lost its length: it goes out in chunks.
    if (res.count(http::field::content_length) == 0 &&
        res.count(http::field::content_encoding) > 0 && res.version() == 11) {
      res.chunked(true);
      chunked = true;
    } else {
      res.content_length(w.body().Size());
    }
  }
  beast::get_lowest_layer(stream).expires_after(kSendIdleLimit);
  http::response_serializer<http::empty_body> serializer(res);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, kAsTuple);
  beast::get_lowest_layer(stream).expires_never();
  if (ec || head || bodiless) co_return ec;
  co_return co_await SendBody(stream, w.body(), chunked);
}

template <class Stream>
net::awaitable<void> ServeRequests(std::shared_ptr<FrontState> state, Stream& stream,
                                   const std::string& remote_addr) {
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
    if (!ec) {
      if (auto fault = Framing(parser.Message())) {
        log::Warning("http: refused request", {{"error", fault->message()}});
        co_await Refuse(stream, http::status::bad_request);
        break;
      }
    }
    if (ec) {
      if (auto status = ReadFailureStatus(ec, parser)) co_await Refuse(stream, *status);
      break;
    }
    if (beast::iequals(parser.Message()[http::field::expect], "100-continue") &&
        parser.Message().version() >= 11 && !parser.is_done()) {
      beast::get_lowest_layer(stream).expires_after(kSendIdleLimit);
      auto [wec, wn] = co_await net::async_write(
          stream, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), kAsTuple);
      beast::get_lowest_layer(stream).expires_never();
      if (wec) break;
    }
    if (!parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAsTuple);
      if (bec) {
        if (auto status = ReadFailureStatus(bec, parser)) {
          if (parser.Failure()) {
            log::Error("http: could not keep request body",
                       {{"error", parser.Failure()->message()}});
          }
          co_await Refuse(stream, *status);
        }
        break;
      }
    }
    bool keep_alive = parser.keep_alive();
    Request req = MakeRequest(std::move(parser.Message()), remote_addr, std::move(parser.Body()));
    ConnWriter<Stream> writer(stream, buffer);
    bool aborted = false;
    bool failed = false;
    try {
      co_await state->handler(writer, req);
    } catch (const ProxyAbort&) {
      aborted = true;
    } catch (const std::exception& e) {
      log::Error("http: request failed", {{"error", e.what()}});
      failed = true;
    } catch (...) {
      log::Error("http: request failed", {{"error", "unknown exception"}});
      failed = true;
    }
    if (aborted || writer.hijacked()) break;
    if (failed) {
      co_await Refuse(stream, http::status::internal_server_error);
      break;
    }
    if (writer.failed()) {
      log::Error("http: could not keep answer", {{"error", writer.failed()->message()}});
      co_await Refuse(stream, http::status::internal_server_error);
      break;
    }
    if (auto wec = co_await SendAnswer(stream, writer, req.message, keep_alive)) break;
    if (!keep_alive) break;
  }
}

template <class Stream>
net::awaitable<void> ServeConnection(std::shared_ptr<FrontState> state, Stream stream,
                                     std::string remote_addr) {
  // Nothing that goes wrong on one connection may reach the event loop: it ends this
  // connection only.
  try {
    co_await ServeRequests(std::move(state), stream, remote_addr);
  } catch (const std::exception& e) {
    log::Error("http: connection failed", {{"error", e.what()}});
  } catch (...) {
    log::Error("http: connection failed", {{"error", "unknown exception"}});
  }
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
}

net::awaitable<void> ServeTls(std::shared_ptr<FrontState> state,
                              std::shared_ptr<net::ssl::context> context, tcp::socket socket,
                              std::string remote_addr) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
  // A client that does not finish its handshake in time is dropped.
  beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
  auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, kAsTuple);
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  co_await ServeConnection(std::move(state), std::move(stream), std::move(remote_addr));
}

// Completion of a connection's task: a failure that escaped it is logged, never rethrown.
void LogFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::Error("http: connection failed", {{"error", e.what()}});
  } catch (...) {
    log::Error("http: connection failed", {{"error", "unknown exception"}});
  }
}

std::string AddressText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

class FrontImpl : public Front {
 public:
  FrontImpl(net::any_io_executor executor, tcp::acceptor acceptor,
            const core::InstanceList& servers, const core::NameRegistry& names,
            FrontOptions options)
      : executor_(executor),
        acceptor_(std::move(acceptor)),
        options_(std::move(options)),
        state_(std::make_shared<FrontState>(executor, servers, names, options_.session_key)) {}

  std::string Address() const override {
    beast::error_code ec;
    return AddressText(acceptor_.local_endpoint(ec));
  }

  net::awaitable<Error> Serve() override {
    std::shared_ptr<net::ssl::context> context;
    if (options_.tls) {
      auto made = MakeTlsContext(options_.cert_path, options_.key_path);
      if (!made) co_return made.error();
      context = std::move(*made);
    }
    auto delay = std::chrono::steady_clock::duration::zero();
    for (;;) {
      auto strand = net::make_strand(executor_);
      auto [ec, accepted] = co_await acceptor_.async_accept(strand, kAsTuple);
      if (ec) {
        if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
          co_return Error::FromCode(ec, "accept");
        }
        delay = delay == delay.zero()
                    ? std::chrono::steady_clock::duration(kAcceptRetryFirst)
                    : std::min<std::chrono::steady_clock::duration>(delay * 2, kAcceptRetryMax);
        log::Error("http: Accept error; retrying", {{"error", ec.message()}});
        net::steady_timer timer(executor_, delay);
        co_await timer.async_wait(kAsTuple);
        continue;
      }
      delay = delay.zero();
      tcp::socket socket(std::move(accepted));  // keeps the strand as its executor
      platform::SetNoInherit(socket);
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::string remote = AddressText(socket.remote_endpoint(ignored));
      if (context) {
        net::co_spawn(strand, ServeTls(state_, context, std::move(socket), std::move(remote)),
                      LogFailure);
      } else {
        net::co_spawn(
            strand,
            ServeConnection(state_, beast::tcp_stream(std::move(socket)), std::move(remote)),
            LogFailure);
      }
    }
  }

 private:
  net::any_io_executor executor_;
  tcp::acceptor acceptor_;
  FrontOptions options_;
  std::shared_ptr<FrontState> state_;
};

}  // namespace

Result<std::unique_ptr<Front>> Front::Listen(net::any_io_executor executor,
                                             const core::InstanceList& servers,
                                             const core::NameRegistry& names,
                                             FrontOptions options) {
  auto colon = options.hostname.rfind(':');
  if (colon == std::string::npos) {
    return Error::Format("listen tcp {}: missing port in address", options.hostname);
  }
  std::string host = options.hostname.substr(0, colon);
  std::string port = options.hostname.substr(colon + 1);
  // A numeric port must fit 16 bits; the resolver would quietly wrap a larger one around.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return Error::Format("listen tcp {}: invalid port {}", options.hostname, port);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto results =
      resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Error::Format("listen tcp {}: {}", options.hostname, ec ? ec.message() : "no address");
  }
  tcp::acceptor acceptor(executor);
  auto endpoint = results.begin()->endpoint();
  acceptor.open(endpoint.protocol(), ec);
  platform::SetNoInherit(acceptor);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error::Format("listen tcp {}: {}", options.hostname, ec.message());
  return std::unique_ptr<Front>(
      new FrontImpl(executor, std::move(acceptor), servers, names, std::move(options)));
}

}  // namespace msup::front
