#pragma once
// A signal that ends the waits of long tasks (an action's wait for idle, a schedule's sleep, an
// update) at once: given once, seen by every wait, from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace msup::maintenance {

class Cancellation {
 public:
  explicit Cancellation(boost::asio::any_io_executor executor) : channel_(executor, 1) {}

  // Ends every wait on this signal, now and later. Safe from any thread.
  void Cancel() { channel_.close(); }
  bool Cancelled() const { return !channel_.is_open(); }

  // Waits until `deadline`; false when the signal came first (or had come).
  boost::asio::awaitable<bool> SleepUntil(std::chrono::steady_clock::time_point deadline);
  // Completes (with an error code) when the signal comes: an operation, not a coroutine, so that
  // it can stand in a co_await expression with others (g++ 12 destroys a coroutine's awaitable
  // there twice).
  auto Signalled() {
    return channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  // Never sent on: closing it completes every receive with an error.
  mutable boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace msup::maintenance
