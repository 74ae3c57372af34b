#pragma once
// What the supervision of one instance reports as it happens, for whoever wants to tell people
// (the webhook notifications). The hook is called on the supervising task: it must return at
// once and never block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace msup::core {

enum class SupervisionEventKind {
  kCrashed,      // the process ended with an error
  kCrashLoop,    // it crashed again within a minute of its start
  kRecovered,    // after crashing, it has now run for a minute; or it answers its health check
                 // again after failing it (SupervisionEvent::health)
  kStartFailed,  // a restart could not start the program
  kUnhealthy,    // its health check failed
  kHung,         // it stopped answering its health check and is restarted
  // It is restarted at a time that servers.yml's schedule.restart names.
  kScheduledRestart,
  // The shared game-server files were updated (or the update failed) and the instances that
  // ran were started again: events of the whole supervisor, whose `number` is kAllInstances.
  kUpdated,
  kUpdateFailed,
};

// The `number` of an event that concerns no single instance.
constexpr int64_t kAllInstances = -1;

// "crashed", "crash_loop", "recovered", "start_failed", "unhealthy", "hung",
// "scheduled_restart", "updated", "update_failed": the names servers.yml uses.
const char* EventName(SupervisionEventKind kind);

struct SupervisionEvent {
  SupervisionEventKind kind = SupervisionEventKind::kCrashed;
  int64_t number = 0;
  std::string name;         // the display name its last OK health check gave; may be empty
  std::string exit_status;  // "exit status 1", "signal: killed"; empty when none applies
  std::string error;        // why a start failed, or a health check; empty otherwise
  int64_t restarts = 0;     // its restarts so far (InstanceStatus::restarts)
  int64_t crashes_in_a_row = 0;
  // kRecovered: the health check answers OK again (rather than: running for a minute after a
  // crash).
  bool health = false;
  std::chrono::system_clock::time_point time;
};

using SupervisionHook = std::function<void(const SupervisionEvent&)>;

}  // namespace msup::core
