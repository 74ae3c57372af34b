#include "client/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>

#include "platform/descriptors.h"

namespace msup::client {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// The addresses of a host name, raced against `deadline`.
net::awaitable<Result<tcp::resolver::results_type>> Resolve(
    const Endpoint& to, std::chrono::steady_clock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  net::steady_timer timer(executor, deadline);
  auto outcome =
      co_await (resolver.async_resolve(to.host, to.port, kAsTuple) || timer.async_wait(kAsTuple));
  if (outcome.index() == 1) co_return Error::Format("lookup {}: timed out", to.host);
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return Error::Format("lookup {}: {}", to.host, ec.message());
  co_return results;
}

}  // namespace

net::awaitable<Result<tcp::socket>> Dial(Endpoint to,
                                         std::chrono::steady_clock::time_point deadline) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  boost::system::error_code ec;
  const auto literal = net::ip::make_address(to.host, ec);
  unsigned short port = 0;
  const auto parsed = std::from_chars(to.port.data(), to.port.data() + to.port.size(), port);
  if (!ec && parsed.ec == std::errc() && parsed.ptr == to.port.data() + to.port.size()) {
    stream.expires_at(deadline);
    std::tie(ec) = co_await stream.async_connect(tcp::endpoint(literal, port), kAsTuple);
  } else {
    // A name, or a service name as the port: the resolver reads both.
    auto endpoints = co_await Resolve(to, deadline);
    if (!endpoints) co_return endpoints.error();
    stream.expires_at(deadline);
    std::tie(ec, std::ignore) = co_await stream.async_connect(*endpoints, kAsTuple);
  }
  if (ec) co_return Error::Format("dial tcp {}: {}", to.HostPort(), ec.message());
  tcp::socket socket = stream.release_socket();
  // Instances started while this connection is open must not inherit its socket.
  platform::SetNoInherit(socket);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

}  // namespace msup::client
