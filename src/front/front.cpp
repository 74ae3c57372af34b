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
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "front/middleware.h"
#include "front/request.h"
#include "front/reverse_proxy.h"
#include "front/router.h"
#include "front/tls.h"
#include "sessions/cookie_store.h"
#include "util/log.h"

namespace msup::front {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// Request header block limit, the same as common HTTP servers' default (1 MiB). Bodies have no
// limit: they are held whole so that a retry can send them again.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// Back-off after a failed accept (for example no free file descriptors).
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);

struct FrontState {
  FrontState(net::any_io_executor executor, const core::InstanceList& servers,
             const std::string& session_key)
      : store(sessions::NewCookieStore({session_key})) {
    for (const auto& server : servers) {
      proxies.push_back(
          std::make_unique<ReverseProxy>(executor, server->Number, server->Target, servers));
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
    body_.append(bytes);
    return bytes.size();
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
  std::string& body() { return body_; }

 private:
  StreamConn<Stream> conn_;
  beast::flat_buffer& buffer_;
  http::fields header_;
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
};

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <class Stream>
net::awaitable<beast::error_code> SendAnswer(Stream& stream, ConnWriter<Stream>& w,
                                             const http::request<http::string_body>& request,
                                             bool keep_alive) {
  http::response<http::string_body> res;
  res.version(request.version() == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(w.status()));
  for (const auto& field : w.header()) res.insert(field.name_string(), field.value());
  res.body() = std::move(w.body());
  int status = w.status();
  bool head = request.method() == http::verb::head;
  bool bodiless = status < 200 || status == 204 || status == 304;
  res.erase(http::field::transfer_encoding);
  res.keep_alive(keep_alive);
  if (head || bodiless) {
    http::response_serializer<http::string_body> serializer(res);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, kAsTuple);
    co_return ec;
  }
  // A compressed answer has lost its length: it goes out in chunks.
  if (res.count(http::field::content_length) == 0 && res.count(http::field::content_encoding) > 0 &&
      res.version() == 11) {
    res.chunked(true);
  } else {
    res.prepare_payload();
  }
  auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
  co_return ec;
}

template <class Stream>
net::awaitable<void> ServeConnection(std::shared_ptr<FrontState> state, Stream stream,
                                     std::string remote_addr) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await net::async_write(
            stream,
            net::buffer(std::string_view("HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                         "Content-Type: text/plain; charset=utf-8\r\n"
                                         "Connection: close\r\n\r\n"
                                         "431 Request Header Fields Too Large")),
            kAsTuple);
      } else if (IsParseError(ec)) {
        co_await net::async_write(
            stream,
            net::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n"
                                         "Content-Type: text/plain; charset=utf-8\r\n"
                                         "Connection: close\r\n\r\n400 Bad Request")),
            kAsTuple);
      }
      break;
    }
    if (beast::iequals(parser.get()[http::field::expect], "100-continue") &&
        parser.get().version() >= 11 && !parser.is_done()) {
      auto [wec, wn] = co_await net::async_write(
          stream, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), kAsTuple);
      if (wec) break;
    }
    if (!parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAsTuple);
      if (bec) break;
    }
    bool keep_alive = parser.keep_alive();
    Request req = MakeRequest(parser.release(), remote_addr);
    ConnWriter<Stream> writer(stream, buffer);
    bool aborted = false;
    try {
      co_await state->handler(writer, req);
    } catch (const ProxyAbort&) {
      aborted = true;
    }
    if (aborted || writer.hijacked()) break;
    if (auto wec = co_await SendAnswer(stream, writer, req.message, keep_alive)) break;
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
}

net::awaitable<void> ServeTls(std::shared_ptr<FrontState> state,
                              std::shared_ptr<net::ssl::context> context, tcp::socket socket,
                              std::string remote_addr) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
  auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, kAsTuple);
  if (ec) co_return;
  co_await ServeConnection(std::move(state), std::move(stream), std::move(remote_addr));
}

std::string AddressText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

class FrontImpl : public Front {
 public:
  FrontImpl(net::any_io_executor executor, tcp::acceptor acceptor,
            const core::InstanceList& servers, FrontOptions options)
      : executor_(executor),
        acceptor_(std::move(acceptor)),
        options_(std::move(options)),
        state_(std::make_shared<FrontState>(executor, servers, options_.session_key)) {}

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
      auto [ec, socket] = co_await acceptor_.async_accept(strand, kAsTuple);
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
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::string remote = AddressText(socket.remote_endpoint(ignored));
      if (context) {
        net::co_spawn(strand, ServeTls(state_, context, std::move(socket), std::move(remote)),
                      net::detached);
      } else {
        net::co_spawn(
            strand,
            ServeConnection(state_, beast::tcp_stream(std::move(socket)), std::move(remote)),
            net::detached);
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
                                             FrontOptions options) {
  auto colon = options.hostname.rfind(':');
  if (colon == std::string::npos) {
    return Error::Format("listen tcp {}: missing port in address", options.hostname);
  }
  std::string host = options.hostname.substr(0, colon);
  std::string port = options.hostname.substr(colon + 1);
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
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error::Format("listen tcp {}: {}", options.hostname, ec.message());
  return std::unique_ptr<Front>(
      new FrontImpl(executor, std::move(acceptor), servers, std::move(options)));
}

}  // namespace msup::front
