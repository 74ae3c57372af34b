#pragma once
// What the supervisor knows of one instance right now, for the status page: its state, its
// current process, its restarts, its last exit and its last health poll. Supervision writes it;
// the front's event loops read copies of it. Reading never polls the instance.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/health_decode.h"
#include "ports/ports.h"

namespace msup::core {

enum class InstanceState {
  kStarting,    // the first process runs and has not yet answered a health poll with OK
  kHealthy,     // the last health poll answered OK
  kUnhealthy,   // once healthy, the last health poll failed or did not answer OK
  kRestarting,  // crashed (or restarted as hung) and started again, no OK health poll since
  kBackingOff,  // crashed; the next start waits until `next_start` (an opt-in restart policy)
  kStopped,     // exited cleanly, or interrupted by the supervisor: not started again
  kFailed,      // a restart failed: supervision of the instance has ended
  // Stopped through the status token's action: down until a start.
  kStoppedByRequest,
  // Stopped while the shared game-server files are updated, and started again after.
  kUpdating,
};

// "starting", "healthy", "unhealthy", "restarting", "backing off", "stopped", "failed",
// "stopped (by request)", "updating".
std::string_view StateName(InstanceState state);

using WallClock = std::chrono::system_clock;

// How long a started process may take to answer its health check with OK: Start waits this long
// at start-up; after a restart, unanswered polls count as failures (InstanceStatus::
// failed_polls) once the process has run this long without an OK answer.
constexpr auto kStartDeadline = std::chrono::seconds(300);

// One health poll as it was recorded: by start-up's polls, the health monitor's and the
// switcher's, never for the status itself.
struct HealthPollRecord {
  WallClock::time_point at;
  std::chrono::nanoseconds latency{0};
  bool answered = false;  // a health-check record came back
  bool ok = false;        // ... and it said OK
  std::string error;      // why it did not answer, when it did not
  std::string server_id;  // the identifier it reported (the name registry's key)
  // The record it answered; null when it did not answer. Shared, never changed: copies of the
  // status are cheap.
  std::shared_ptr<const HealthCheckResponse> answer;
};

// A copy of an instance's status at one moment.
struct InstanceStatus {
  int64_t number = 0;
  std::string address;             // the instance's own HTTP address, "http://127.0.0.1:PORT"
  portutil::GamePorts game_ports;  // as its store held them when the supervisor started
  InstanceState state = InstanceState::kStarting;
  int pid = 0;  // 0: no process now
  // When the current process started (meaningful while pid != 0).
  WallClock::time_point started_at;
  // Restarts since the supervisor started: counted when an instance that ended with an error (or
  // on a restart order) is to be started again, whether or not that start then succeeds.
  int64_t restarts = 0;
  std::optional<std::string> last_exit;  // "exit status 3", "signal: killed", ...
  WallClock::time_point last_exit_at;    // meaningful when last_exit is set
  std::string failure;                   // why the last restart failed (kFailed)
  std::optional<HealthPollRecord> last_poll;
  // Polls in a row that got no answer from a process that should answer: healthy or unhealthy,
  // or restarting for longer than kStartDeadline. 0 after an answer, and for a new process.
  int64_t failed_polls = 0;
  std::string server_id;             // from the last poll that answered (the name registry's key)
  WallClock::time_point next_start;  // meaningful in kBackingOff
};

// What a health poll changed about an instance's health, for the notifications.
enum class HealthChange {
  kNone,
  kLost,      // a healthy instance failed the poll: now unhealthy
  kRegained,  // an unhealthy instance answered OK: healthy again
};

// The live status of one instance. Safe for concurrent use: every call takes one short lock and
// copies no more than the record. The supervising task of the instance calls the transitions;
// anyone may call Snapshot.
class InstanceStatusCell {
 public:
  InstanceStatusCell(int64_t number, std::string address, portutil::GamePorts game_ports = {});

  InstanceStatus Snapshot() const;
  // The status's restart count alone (InstanceStatus::restarts).
  int64_t Restarts() const;

  // A process started: its pid, its start time now. The state becomes kRestarting after a crash
  // (kRestarting, kBackingOff) and kStarting otherwise; a start after the instance stayed down
  // (stopped, failed, held) counts a restart.
  void Started(int pid);
  // The process ended with an error (`exit` says how) and supervision starts it again: counts
  // a restart (the one count of them) and sets kRestarting (with pid 0 until Started).
  void Crashed(std::string exit);
  // A restart policy that waits before the next start calls this (after Crashed, while no
  // process runs) with the time of that start: kBackingOff until then; Started ends it.
  void BackingOff(WallClock::time_point next_start);
  // The process ended cleanly or the supervisor stopped it (`exit` when known): kStopped, or
  // `as` (kStoppedByRequest, kUpdating) when it was stopped to stay down until a start.
  void Stopped(std::optional<std::string> exit, InstanceState as = InstanceState::kStopped);
  // A restart failed: kFailed, no process.
  void Failed(std::string error);
  // A health poll ended: kept as the last poll; an OK answer makes a running instance healthy,
  // any other result makes a healthy one unhealthy; an unanswered poll counts in failed_polls.
  // Says when this poll lost or regained the instance's health.
  HealthChange Polled(HealthPollRecord poll);

 private:
  mutable std::mutex mu_;
  InstanceStatus status_;  // Guarded by mu_.
};

}  // namespace msup::core
