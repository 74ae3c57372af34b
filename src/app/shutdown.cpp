#include "app/shutdown.h"

#include <cstdio>
#include <cstdlib>

#include "util/log.h"

namespace msup::app {

void ShutDownOnInterrupt(const Supervisor& supervisor) {
  log::Info("^C detected, shutting down cleanly");
  supervisor.StopAllLogged();
  // The instances end on their own; nothing waits for them. _Exit skips the destructors of
  // the io_context and its threads, which are still running start-up, serving or supervision.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace msup::app
