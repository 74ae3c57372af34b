#include "maintenance/cancellation.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace msup::maintenance {
namespace net = boost::asio;

net::awaitable<bool> Cancellation::SleepUntil(std::chrono::steady_clock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  if (Cancelled()) co_return false;
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  auto first = co_await (timer.async_wait(net::as_tuple(net::use_awaitable)) ||
                         channel_.async_receive(net::as_tuple(net::use_awaitable)));
  co_return first.index() == 0 && !Cancelled();
}

}  // namespace msup::maintenance
