#pragma once
// A signal that ends the waits of long tasks (an action's wait for idle, a schedule's sleep, an
// update) at once: given once, seen by every wait, from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

namespace msup::maintenance {

class Cancellation {
 public:
  explicit Cancellation(boost::asio::any_io_executor executor) : channel_(executor, 1) {}

  // Ends every wait on this signal, now and later. Safe from any thread.
  void Cancel() { channel_.close(); }
  bool Cancelled() const { return !channel_.is_open(); }

  // Waits until `deadline`; false when the signal came first (or had come).
  boost::asio::awaitable<bool> SleepUntil(std::chrono::steady_clock::time_point deadline);
  // Completes when the signal comes.
  boost::asio::awaitable<void> Wait();

 private:
  // Never sent on: closing it completes every receive with an error.
  mutable boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace msup::maintenance
