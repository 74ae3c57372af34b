#include "support/webhook_receiver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "support/supervisor_process.h"

namespace msup::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;

struct WebhookReceiver::Impl {
  Answer answer = Answer::kOk;
  std::shared_ptr<net::ssl::context> tls;
  mutable std::mutex mu;
  std::vector<std::string> bodies;   // Guarded by mu.
  std::vector<std::string> targets;  // Guarded by mu.

  template <class Stream>
  net::awaitable<void> Serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, request, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mu);
      bodies.push_back(request.body());
      targets.push_back(std::string(request.target()));
    }
    if (answer == Answer::kNever) {
      // Holds the connection open until the receiver ends.
      co_await stream.async_read_some(net::buffer(buffer.prepare(1)),
                                      net::as_tuple(net::use_awaitable));
      co_return;
    }
    http::response<http::string_body> response(
        answer == Answer::kOk ? http::status::ok : http::status::internal_server_error, 11);
    response.body() = "{}";
    response.prepare_payload();
    co_await http::async_write(stream, response, net::as_tuple(net::use_awaitable));
  }

  net::awaitable<void> Connection(tcp::socket socket) {
    if (!tls) {
      co_await Serve(socket);
      co_return;
    }
    net::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server,
                                                net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    co_await Serve(stream);
  }
};

WebhookReceiver::WebhookReceiver(Answer answer, std::shared_ptr<net::ssl::context> tls)
    : impl_(std::make_shared<Impl>()) {
  impl_->answer = answer;
  impl_->tls = std::move(tls);
  server_ = std::make_unique<LoopbackServer>(
      [impl = impl_.get()](tcp::socket socket) { return impl->Connection(std::move(socket)); });
}

WebhookReceiver::~WebhookReceiver() = default;

unsigned short WebhookReceiver::Port() const { return server_->Port(); }

std::vector<std::string> WebhookReceiver::Bodies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bodies;
}

std::vector<std::string> WebhookReceiver::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

bool WebhookReceiver::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Bodies().size() >= count; }, timeout);
}

std::shared_ptr<net::ssl::context> ServerTlsContext(const std::string& cert,
                                                    const std::string& key) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert);
  ctx->use_private_key_file(key, net::ssl::context::pem);
  return ctx;
}

}  // namespace msup::testing
