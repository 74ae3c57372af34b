#include "support/webhook_receiver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "support/supervisor_process.h"

namespace msup::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;

struct WebhookReceiver::Impl {
  Answer answer = Answer::kOk;
  std::shared_ptr<net::ssl::context> tls;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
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

  net::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(ioc, Connection(std::move(socket)), net::detached);
    }
  }
};

WebhookReceiver::WebhookReceiver(Answer answer, std::shared_ptr<net::ssl::context> tls)
    : impl_(std::make_shared<Impl>()) {
  impl_->answer = answer;
  impl_->tls = std::move(tls);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  net::co_spawn(impl_->ioc, impl_->Accept(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

WebhookReceiver::~WebhookReceiver() {
  impl_->ioc.stop();
  impl_->thread.join();
}

unsigned short WebhookReceiver::Port() const { return impl_->acceptor.local_endpoint().port(); }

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
