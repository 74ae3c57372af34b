#pragma once
// What the status token's actions ask of the supervisor (restart, stop or start one instance,
// update the shared game-server files), and the long tasks it runs for them and for its
// schedules, as the status page shows them. The front calls an implementation it is given.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/instance_status.h"
#include "util/error.h"

namespace msup::core {

enum class InstanceAction { kRestart, kStop, kStart };

// "restart", "stop", "start": the last part of the action's path.
std::string_view ActionName(InstanceAction action);

// One long task under way: what it does now, since when, and until when at most.
struct TaskStatus {
  std::string what;  // "waiting for the event to end, then restart"
  WallClock::time_point since;
  std::optional<WallClock::time_point> until;  // its bound, where it has one
};

struct MaintenanceStatus {
  // The instances whose action waits (for the event in progress to end), by number.
  std::map<int64_t, TaskStatus> waits;
  std::optional<TaskStatus> update;        // the game-file update under way
  std::optional<TaskStatus> restarts;      // the round of scheduled restarts under way
  std::optional<std::string> last_update;  // how the last update ended: "updated", "failed: ..."
  std::optional<WallClock::time_point> last_update_at;
  std::optional<WallClock::time_point> next_restart;  // the next scheduled restart, if any
  std::optional<WallClock::time_point> next_update;   // the next scheduled update, if any
};

// What became of an action asked for.
enum class ActionOutcome {
  kDone,     // carried out (the instance's state shows it)
  kWaiting,  // it waits for the instance's event to end (MaintenanceStatus::waits)
};

class Control {
 public:
  virtual ~Control() = default;
  // Restarts, stops or starts instance `number` (which exists). With `wait_idle` a restart or a
  // stop first waits until the instance is idle (bounded). Fails with the reason when the action
  // cannot be taken now (the instance does not run, an update is under way...). Safe from any
  // thread; never blocks.
  virtual Result<ActionOutcome> Act(int64_t number, InstanceAction action, bool wait_idle) = 0;
  // Begins an update of the shared game-server files; fails when one is under way already, or
  // cannot begin. Safe from any thread; never blocks.
  virtual Result<> Update() = 0;
  // The long tasks now. Safe from any thread.
  virtual MaintenanceStatus Read() const = 0;
};

}  // namespace msup::core
