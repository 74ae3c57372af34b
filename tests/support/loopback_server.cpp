#include "support/loopback_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace msup::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Opens and binds `acceptor` on 127.0.0.1 at a free port, which it returns.
unsigned short Listen(tcp::acceptor& acceptor) {
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace

LoopbackServer::LoopbackServer(Session session) : session_(std::move(session)) {
  port_ = Listen(acceptor_);
  net::co_spawn(loop_, AcceptEach(), net::detached);
  thread_ = std::thread([this] { loop_.run(); });
}

LoopbackServer::LoopbackServer(Scripted scripted) : script_(std::move(scripted.script)) {
  port_ = Listen(acceptor_);
  // What the script throws (a failed expectation's exception, a closed socket) ends it only.
  net::co_spawn(loop_, script_(acceptor_), [](std::exception_ptr) {});
  thread_ = std::thread([this] { loop_.run(); });
}

LoopbackServer::~LoopbackServer() {
  loop_.stop();
  thread_.join();
}

std::string LoopbackServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

net::awaitable<void> LoopbackServer::AcceptEach() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    ++connections_;
    net::co_spawn(loop_, session_(std::move(socket)), [](std::exception_ptr) {});
  }
}

}  // namespace msup::testing
