#pragma once
// The console interrupt (Ctrl+C; SIGINT on POSIX).

#include <boost/asio/io_context.hpp>
#include <functional>

namespace msup::platform {

// Subscribes to the console interrupt with room for one pending signal, and calls
// `on_interrupt` on one of the context's threads when the first one arrives. Later interrupts
// are ignored. Call before anything else runs on the context.
void WatchInterrupt(boost::asio::io_context& ioc, std::function<void()> on_interrupt);

}  // namespace msup::platform
