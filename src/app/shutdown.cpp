#include "app/shutdown.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "util/log.h"

namespace msup::app {
namespace {

// Where the children end with the supervisor, the interrupted instances get this long to finish
// their own shutdown before the supervisor exits and ends whatever still runs.
constexpr auto kInstanceGrace = std::chrono::seconds(10);
constexpr auto kGracePoll = std::chrono::milliseconds(20);

[[noreturn]] void Exit() {
  // _Exit skips the destructors of the io_context and its threads, which are still running
  // start-up, serving or supervision.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void ShutDownOnInterrupt(const Supervisor& supervisor) {
  log::Info("^C detected, shutting down cleanly");
  const auto interrupted = supervisor.StopAllLogged();
  // Elsewhere the instances end on their own; nothing waits for them.
  if (platform::ChildrenEndWithThisProcess()) {
    // Waits on this thread, which holds the supervisor's strand: start-up cannot go on and
    // start another instance meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kInstanceGrace;
    auto running = [](const core::Server* server) { return server->Running(); };
    while (std::any_of(interrupted.begin(), interrupted.end(), running) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kGracePoll);
    }
  }
  Exit();
}

}  // namespace msup::app
