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

// Waits for every signal of the set, one after the other, until the set is cancelled.
void WatchEach(std::shared_ptr<boost::asio::signal_set> signals, std::function<void()> on_signal) {
  signals->async_wait(
      [signals, on_signal = std::move(on_signal)](const boost::system::error_code& ec, int) {
        if (ec) return;
        on_signal();
        WatchEach(signals, on_signal);
      });
}

}  // namespace

// A terminal's Ctrl+C reaches only the supervisor here (each child leads a process group of its
// own), so the flag is set as the handler runs, on the executor. SIGTERM and SIGHUP end it the
// same way: otherwise they would end it at once, leaving no chance to stop the instances.
void WatchInterrupt(boost::asio::any_io_executor executor, std::atomic<bool>& stopping,
                    std::function<void(ConsoleEvent)> on_interrupt) {
  WatchEach(std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM, SIGHUP),
            [&stopping, on_interrupt = std::move(on_interrupt)] {
              stopping.store(true);
              on_interrupt(ConsoleEvent::kInterrupt);
            });
}

void WatchInterruptOrTermination(boost::asio::any_io_executor executor,
                                 std::function<void()> on_stop) {
  Watch(std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM), std::move(on_stop));
}

}  // namespace msup::platform
