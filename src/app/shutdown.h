#pragma once
// How the supervisor's run ends: through the console interrupt, or with a fatal start-up error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "app/supervisor.h"
#include "platform/interrupt.h"

namespace msup::app {

// The end of the run. The first status given wins and stops the event loop; its threads then
// return, main destroys what the run left behind and returns that status.
class RunEnd {
 public:
  explicit RunEnd(boost::asio::io_context& loop) : loop_(loop) {}
  // Safe from any thread; later calls change nothing.
  void Finish(int status);
  // The status given first; 1 when none was (the loop stopped by itself).
  int Status() const;

 private:
  boost::asio::io_context& loop_;
  mutable std::mutex mu_;
  std::optional<int> status_;  // Guarded by mu_.
};

// How long the interrupted instances get to finish their own shutdown before the supervisor ends
// them and whatever they started: core::kStopGrace (10 s) after Ctrl+C, Ctrl+Break, SIGTERM or
// SIGHUP; 4 s when the console window closes, well inside the 5 s after which Windows ends the
// process whatever it does.
std::chrono::steady_clock::duration InstanceGrace(platform::ConsoleEvent event);

// The first console interrupt: logs "^C detected, shutting down cleanly", interrupts every
// instance of the list and, where the instances end with the supervisor, waits until the
// interrupted ones have ended or InstanceGrace(event) has passed, ends those still running by
// force; then ends the run with status 0. Elsewhere nothing waits for the instances, but for
// their captured output (servers.yml log.instances), which is read to its end within the same
// grace. Runs on the supervisor's strand; the wait holds no thread and no strand. Interrupted
// while start-up provisions, it ends the process at once.
boost::asio::awaitable<void> ShutDownOnInterrupt(const Supervisor& supervisor,
                                                 platform::ConsoleEvent event, RunEnd& end);

// A later console interrupt, while the first one's shutdown waits: ends every instance still
// running by force and the run with status 0, at once. Runs on the supervisor's strand.
void EndOnSecondInterrupt(const Supervisor& supervisor, RunEnd& end);

}  // namespace msup::app
