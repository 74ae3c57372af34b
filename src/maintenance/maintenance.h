#pragma once
// The supervisor's maintenance of running instances without ending their races: the status
// token's actions on one instance (optionally once its event has ended), scheduled restarts one
// instance at a time, and updates of the shared game-server files that wait until every
// instance is idle. Every wait is bounded, logged, shown on the status page (Read) and ended by
// Shutdown.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/servers_file.h"
#include "core/control.h"
#include "core/server.h"
#include "core/supervision_event.h"
#include "maintenance/cancellation.h"
#include "platform/process.h"

namespace msup::maintenance {

using Duration = std::chrono::steady_clock::duration;

struct MaintenanceSettings {
  // servers.yml's schedule section.
  std::vector<config::DailyTime> restart_times;
  std::vector<config::DailyTime> update_times;
  Duration max_wait = std::chrono::hours(2);
  Duration update_timeout = std::chrono::minutes(30);
  Duration idle_poll = std::chrono::seconds(30);
  // What an update works on: the shared game-server folder, each instance's working folder
  // (servers/SERVER_NN, by number) and the Steam login of config.yml.
  std::filesystem::path shared_folder;
  std::vector<std::filesystem::path> instance_folders;
  std::string steam_username;
  std::string steam_password;
  // Told the events of the whole supervisor (updated, update_failed); empty: nobody.
  core::SupervisionHook on_event;
};

class Maintenance : public core::Control {
 public:
  // `instances` must outlive the object, which must outlive every task it starts on `io` (they
  // end when the loop's pending tasks are destroyed); `blocking` takes the file work of an update.
  Maintenance(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
              const core::InstanceList& instances, MaintenanceSettings settings);
  ~Maintenance() override;
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // Starts the schedules (none when servers.yml names no times). Call once, when every instance
  // has been started.
  void Begin();

  // A new action on an instance replaces the action that waits for it, if any. Refused while an
  // update stops, updates or starts the instances, and once Shutdown was called.
  Result<core::ActionOutcome> Act(int64_t number, core::InstanceAction action,
                                  bool wait_idle) override;
  // Refused while one is under way, and when SteamCMD is not found (nothing is stopped then;
  // update_failed is told).
  Result<> Update() override;
  core::MaintenanceStatus Read() const override;

  // The supervisor shuts down: every wait ends, no action is taken any more, and SteamCMD, if it
  // runs, is interrupted (ended by force after its grace). Safe from any thread.
  void Shutdown();
  // Ends SteamCMD, and what it started, at once (at the end of a shutdown's grace).
  void Kill();
  // True while SteamCMD runs.
  bool Busy() const;

 private:
  enum class UpdatePhase { kNone, kWaiting, kStopping, kSteamCMD, kRefreshing, kStarting };
  // An action (or a scheduled restart) that waits for its instance to be idle.
  struct Wait {
    core::InstanceAction action = core::InstanceAction::kRestart;
    bool scheduled = false;  // a scheduled restart's, rather than a requested action's
    std::string label;       // "05:00" for a scheduled one
    core::TaskStatus task;
    std::shared_ptr<Cancellation> cancel;
    uint64_t id = 0;
  };

  // Carries out an action now; `why` says for what ("requested").
  Result<> perform(int64_t number, core::InstanceAction action, std::string_view why);
  // Registers a wait for instance `number` (replacing its own, if any); returns its id.
  uint64_t beginWait(int64_t number, Wait wait);
  // Removes the wait `id` of `number`; false when it was replaced or ended meanwhile.
  bool endWait(int64_t number, uint64_t id);
  boost::asio::awaitable<void> waitThenAct(int64_t number, core::InstanceAction action, uint64_t id,
                                           std::shared_ptr<Cancellation> cancel);
  // Sleeps until the wall-clock time `at`, in bounded steps (the clock may jump); false on
  // Shutdown.
  boost::asio::awaitable<bool> sleepUntil(std::chrono::system_clock::time_point at);
  boost::asio::awaitable<void> runRestartSchedule();
  boost::asio::awaitable<void> runUpdateSchedule();
  // Restarts every running instance in turn, each once it is idle, for the time `label`.
  boost::asio::awaitable<void> restartRound(std::string label);
  // After a restart ordered for `old_pid`: waits for the new process and its OK health answer.
  boost::asio::awaitable<Result<>> awaitRestarted(const core::Server& server, int old_pid);
  // Begins an update, `why` saying by whom ("requested", "scheduled at 04:00").
  Result<> beginUpdate(std::string why);
  boost::asio::awaitable<void> runUpdate(std::string program, std::string why);
  // Waits until every running instance is idle (or max_wait); false on Shutdown.
  boost::asio::awaitable<bool> waitAllIdle();
  void setPhase(UpdatePhase phase, std::string what, std::optional<Duration> bound = {});
  void finishUpdate(const Result<>& outcome, const std::string& why);
  void report(core::SupervisionEventKind kind, std::string error) const;

  boost::asio::any_io_executor io_;
  boost::asio::any_io_executor blocking_;
  const core::InstanceList& instances_;
  const MaintenanceSettings settings_;
  // Given at Shutdown: ends the schedules and the update's waits.
  Cancellation shutdown_;

  mutable std::mutex mu_;
  bool stopping_ = false;                                      // Guarded by mu_.
  std::map<int64_t, Wait> waits_;                              // Guarded by mu_.
  uint64_t next_wait_id_ = 1;                                  // Guarded by mu_.
  UpdatePhase phase_ = UpdatePhase::kNone;                     // Guarded by mu_.
  std::optional<core::TaskStatus> update_;                     // Guarded by mu_.
  std::optional<core::TaskStatus> round_;                      // Guarded by mu_.
  std::optional<std::string> last_update_;                     // Guarded by mu_.
  std::optional<core::WallClock::time_point> last_update_at_;  // Guarded by mu_.
  std::optional<core::WallClock::time_point> next_restart_;    // Guarded by mu_.
  std::optional<core::WallClock::time_point> next_update_;     // Guarded by mu_.
  std::shared_ptr<platform::Process> steamcmd_;                // Guarded by mu_.
};

}  // namespace msup::maintenance
