#pragma once
// The console interrupt (Ctrl+C; SIGINT on POSIX).

#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace msup::platform {

// Subscribes to the console interrupt with room for one pending signal, and calls
// `on_interrupt` through `executor` when the first one arrives. Later interrupts are ignored.
// Call before the executor's context runs anything else.
void WatchInterrupt(boost::asio::any_io_executor executor, std::function<void()> on_interrupt);

// The same for the console interrupt or a request to terminate (SIGINT or SIGTERM on POSIX;
// on Windows the console events of WatchInterrupt): `on_stop` is called once, for the first.
void WatchInterruptOrTermination(boost::asio::any_io_executor executor,
                                 std::function<void()> on_stop);

}  // namespace msup::platform
