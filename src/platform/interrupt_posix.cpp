#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

#include "platform/interrupt.h"

namespace msup::platform {

void WatchInterrupt(boost::asio::any_io_executor executor, std::function<void()> on_interrupt) {
  // The signal set lives as long as its pending wait; the handler owns it.
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT);
  signals->async_wait(
      [signals, on_interrupt = std::move(on_interrupt)](const boost::system::error_code& ec, int) {
        if (!ec) on_interrupt();
      });
}

}  // namespace msup::platform
