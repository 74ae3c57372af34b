#include "support/fake_instance.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>

namespace msup::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

struct FakeInstance::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  net::awaitable<void> Session(tcp::socket socket, std::atomic<int>& requests) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);  // the front's tests forward bodies of several MiB
      auto [read_ec, read_n] =
          co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
      if (read_ec) co_return;
      http::request<http::string_body> request = parser.release();
      ++requests;
      const auto read_at = std::chrono::steady_clock::now();
      if (auto wait = Delay(); wait > wait.zero()) {
        net::steady_timer timer(stream.get_executor(), wait);
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      }
      Record({read_at, std::chrono::steady_clock::now()});
      http::response<http::string_body> response = handler(request);
      response.version(request.version());
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [write_ec, write_n] =
          co_await http::async_write(stream, response, net::as_tuple(net::use_awaitable));
      if (write_ec || !response.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  std::chrono::steady_clock::duration Delay() {
    std::lock_guard lock(mu);
    return delay;
  }
  void Record(Window window) {
    std::lock_guard lock(mu);
    windows.push_back(window);
  }

  Handler handler;
  mutable std::mutex mu;
  std::chrono::steady_clock::duration delay{};  // Guarded by mu.
  std::vector<Window> windows;                  // Guarded by mu.
};

FakeInstance::FakeInstance(Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))),
      server_(std::make_unique<LoopbackServer>(
          [this](tcp::socket socket) { return impl_->Session(std::move(socket), requests_); })) {}

FakeInstance::FakeInstance(http::status status, std::string content_type, std::string body)
    : FakeInstance([status, content_type = std::move(content_type),
                    body = std::move(body)](const http::request<http::string_body>&) {
        http::response<http::string_body> response{status, 11};
        response.set(http::field::content_type, content_type);
        response.body() = body;
        return response;
      }) {}

FakeInstance::~FakeInstance() = default;

unsigned short FakeInstance::Port() const { return server_->Port(); }

void FakeInstance::SetDelay(std::chrono::steady_clock::duration delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

std::vector<FakeInstance::Window> FakeInstance::Windows() const {
  std::lock_guard lock(impl_->mu);
  return impl_->windows;
}

std::string FakeInstance::Address() const { return server_->Address(); }

}  // namespace msup::testing
