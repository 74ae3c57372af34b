#pragma once
// What the console interrupt does to the supervisor.

#include "app/supervisor.h"

namespace msup::app {

// The first Ctrl+C: logs "^C detected, shutting down cleanly", interrupts every instance of the
// list and ends the process with status 0: at once where the instances outlive the supervisor;
// where they end with it (Windows), once the interrupted ones have ended or a bounded grace has
// passed. Runs on the supervisor's strand, so the list is not being appended to meanwhile.
[[noreturn]] void ShutDownOnInterrupt(const Supervisor& supervisor);

}  // namespace msup::app
