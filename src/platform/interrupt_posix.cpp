#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

#include "platform/interrupt.h"

namespace msup::platform {
namespace {

// The signal set lives as long as its pending wait; the handler owns it.
void Watch(std::shared_ptr<boost::asio::signal_set> signals, std::function<void()> on_signal) {
  signals->async_wait(
      [signals, on_signal = std::move(on_signal)](const boost::system::error_code& ec, int) {
        if (!ec) on_signal();
      });
}

}  // namespace

void WatchInterrupt(boost::asio::any_io_executor executor, std::function<void()> on_interrupt) {
  Watch(std::make_shared<boost::asio::signal_set>(executor, SIGINT), std::move(on_interrupt));
}

void WatchInterruptOrTermination(boost::asio::any_io_executor executor,
                                 std::function<void()> on_stop) {
  Watch(std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM), std::move(on_stop));
}

}  // namespace msup::platform
