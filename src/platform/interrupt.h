#pragma once
// The console interrupt (Ctrl+C; on POSIX SIGINT, and the requests to end SIGTERM and SIGHUP).

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace msup::platform {

// What asked the program to stop.
enum class ConsoleEvent {
  kInterrupt,  // Ctrl+C or Ctrl+Break; on POSIX SIGINT, SIGTERM (kill, service managers) or
               // SIGHUP (the terminal went away)
  kClose,      // the console window is closing: Windows ends the process about 5 s later,
               // whatever the program does meanwhile
};

// Subscribes to the console events with room for one pending signal, and calls `on_interrupt`
// through `executor` for each one: the first, and every later one (a second Ctrl+C while the
// first one's shutdown waits for the instances). `stopping` is set to true before anything else
// is done with the event: on Windows on the thread that receives it, before `on_interrupt` is
// queued, so that code running elsewhere meanwhile (an instance's supervision) sees the stop at
// once. `stopping` must live as long as the executor's context. Call before the executor's
// context runs anything else.
void WatchInterrupt(boost::asio::any_io_executor executor, std::atomic<bool>& stopping,
                    std::function<void(ConsoleEvent)> on_interrupt);

// The same for the console interrupt or a request to terminate (SIGINT or SIGTERM on POSIX;
// on Windows the console events of WatchInterrupt): `on_stop` is called once, for the first.
void WatchInterruptOrTermination(boost::asio::any_io_executor executor,
                                 std::function<void()> on_stop);

}  // namespace msup::platform
