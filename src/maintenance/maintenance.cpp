#include "maintenance/maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/duration.h"
#include "maintenance/daily_schedule.h"
#include "maintenance/idle.h"
#include "maintenance/steamcmd_run.h"
#include "provision/game_folder.h"
#include "provision/install.h"
#include "util/log.h"
#include "util/path.h"

namespace msup::maintenance {
namespace net = boost::asio;
using core::InstanceAction;
using std::chrono::steady_clock;

namespace {

// A schedule's sleep wakes at least this often to look at the wall clock, which may have been
// set or may have jumped (a suspended machine) since the sleep began.
constexpr auto kClockLook = std::chrono::seconds(30);
// After a restart is ordered: how long the old process may take to make way for the new one
// (its grace, then its end by force and the start), and how often that is looked at.
constexpr auto kNewProcessBound = core::kStopGrace + std::chrono::seconds(30);
constexpr auto kLook = std::chrono::milliseconds(100);
// Between two health polls of a restarted instance that has not answered OK yet.
constexpr auto kHealthRetry = std::chrono::seconds(1);

std::string Text(Duration duration) {
  return config::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
}

core::WallClock::time_point WallIn(Duration duration) {
  return core::WallClock::now() + std::chrono::duration_cast<core::WallClock::duration>(duration);
}

// "restarting", "stopping", "starting".
std::string_view Doing(InstanceAction action) {
  switch (action) {
    case InstanceAction::kRestart:
      return "restarting";
    case InstanceAction::kStop:
      return "stopping";
    case InstanceAction::kStart:
      return "starting";
  }
  return "acting on";
}

// Looks every kLook whether `done` holds, at most until `deadline`; false at the deadline or on
// `cancel`.
template <class Done>
net::awaitable<bool> lookUntil(Done done, steady_clock::time_point deadline, Cancellation& cancel) {
  while (!done()) {
    const auto now = steady_clock::now();
    if (now >= deadline) co_return false;
    if (!co_await cancel.SleepUntil(std::min(now + kLook, deadline))) co_return false;
  }
  co_return true;
}

}  // namespace

Maintenance::Maintenance(net::any_io_executor io, net::any_io_executor blocking,
                         const core::InstanceList& instances, MaintenanceSettings settings)
    : io_(io),
      blocking_(blocking),
      instances_(instances),
      settings_(std::move(settings)),
      shutdown_(io) {}

Maintenance::~Maintenance() { Shutdown(); }

void Maintenance::Begin() {
  if (!settings_.restart_times.empty()) {
    std::vector<std::string> times;
    for (auto time : settings_.restart_times) times.push_back(config::FormatDailyTime(time));
    log::Info(
        "Restarting the instances every day",
        {{"at", fmt::format("{}", fmt::join(times, ","))}, {"max_wait", Text(settings_.max_wait)}});
    net::co_spawn(io_, runRestartSchedule(), net::detached);
  }
  if (!settings_.update_times.empty()) {
    std::vector<std::string> times;
    for (auto time : settings_.update_times) times.push_back(config::FormatDailyTime(time));
    log::Info(
        "Updating the game-server files every day",
        {{"at", fmt::format("{}", fmt::join(times, ","))}, {"max_wait", Text(settings_.max_wait)}});
    net::co_spawn(io_, runUpdateSchedule(), net::detached);
  }
}

// ---- Actions ----

Result<> Maintenance::perform(int64_t number, InstanceAction action, std::string_view why) {
  core::Server& server = *instances_[static_cast<size_t>(number)];
  switch (action) {
    case InstanceAction::kRestart:
      return server.RestartPlanned(std::nullopt, fmt::format("restart {}", why));
    case InstanceAction::kStop:
      return server.StopAndHold(core::HoldReason::kRequest);
    case InstanceAction::kStart:
      return server.StartOnRequest();
  }
  return Error::Format("unknown action");
}

uint64_t Maintenance::beginWait(int64_t number, Wait wait) {
  // Caller holds mu_.
  if (auto it = waits_.find(number); it != waits_.end()) {
    it->second.cancel->Cancel();
    waits_.erase(it);
  }
  wait.id = next_wait_id_++;
  const uint64_t id = wait.id;
  waits_.emplace(number, std::move(wait));
  return id;
}

bool Maintenance::endWait(int64_t number, uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = waits_.find(number);
  if (it == waits_.end() || it->second.id != id) return false;
  waits_.erase(it);
  return true;
}

Result<core::ActionOutcome> Maintenance::Act(int64_t number, InstanceAction action,
                                             bool wait_idle) {
  if (number < 0 || static_cast<size_t>(number) >= instances_.size()) {
    return Error::Format("no server {}", number);
  }
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Error::Format("the supervisor is stopping");
    if (phase_ != UpdatePhase::kNone && phase_ != UpdatePhase::kWaiting) {
      return Error::Format("the game-server files are being updated");
    }
    if (auto it = waits_.find(number); it != waits_.end()) {
      log::Info(fmt::format(
          "Server {}: the waiting {} gives way to a new action", number,
          it->second.scheduled ? "scheduled restart" : std::string(ActionName(it->second.action))));
      it->second.cancel->Cancel();
      waits_.erase(it);
    }
    if (wait_idle && action != InstanceAction::kStart) {
      auto cancel = std::make_shared<Cancellation>(io_);
      Wait wait;
      wait.action = action;
      wait.task = {fmt::format("waiting for the event to end, then {}", ActionName(action)),
                   core::WallClock::now(), WallIn(settings_.max_wait)};
      wait.cancel = cancel;
      const uint64_t id = beginWait(number, std::move(wait));
      log::Info(fmt::format("Server {}: waiting for the event to end before the {}", number,
                            ActionName(action)),
                {{"max_wait", Text(settings_.max_wait)}});
      net::co_spawn(io_, waitThenAct(number, action, id, std::move(cancel)), net::detached);
      return core::ActionOutcome::kWaiting;
    }
  }
  if (auto done = perform(number, action, "requested"); !done) return done.error();
  return core::ActionOutcome::kDone;
}

net::awaitable<void> Maintenance::waitThenAct(int64_t number, InstanceAction action, uint64_t id,
                                              std::shared_ptr<Cancellation> cancel) {
  const core::Server& server = *instances_[static_cast<size_t>(number)];
  const IdleWait end = co_await WaitForIdle(server, steady_clock::now() + settings_.max_wait,
                                            settings_.idle_poll, *cancel);
  // A new action, an update or the shutdown took its place.
  if (!endWait(number, id) || end == IdleWait::kCancelled) co_return;
  {
    std::lock_guard lock(mu_);
    if (stopping_) co_return;
  }
  if (end == IdleWait::kTimedOut) {
    log::Warning(fmt::format("Server {}: the event did not end within {}; {} it anyway", number,
                             Text(settings_.max_wait), Doing(action)));
  } else {
    log::Info(fmt::format("Server {} is idle; {} it as requested", number, Doing(action)));
  }
  if (auto done = perform(number, action, "requested"); !done) {
    log::Error(fmt::format("Could not {} server {}", ActionName(action), number),
               {{"error", done.error().message()}});
  }
}

// ---- Schedules ----

net::awaitable<bool> Maintenance::sleepUntil(core::WallClock::time_point at) {
  for (;;) {
    const auto now = core::WallClock::now();
    if (now >= at) co_return true;
    const auto step = std::min<core::WallClock::duration>(at - now, kClockLook);
    if (!co_await shutdown_.SleepUntil(steady_clock::now() +
                                       std::chrono::duration_cast<steady_clock::duration>(step))) {
      co_return false;
    }
  }
}

net::awaitable<void> Maintenance::runRestartSchedule() {
  for (;;) {
    auto next = NextDailyTime(core::WallClock::now(), settings_.restart_times);
    if (!next) co_return;
    {
      std::lock_guard lock(mu_);
      next_restart_ = next->at;
    }
    if (!co_await sleepUntil(next->at)) co_return;
    std::string label = config::FormatDailyTime(next->time);
    co_await restartRound(std::move(label));
  }
}

net::awaitable<void> Maintenance::runUpdateSchedule() {
  for (;;) {
    auto next = NextDailyTime(core::WallClock::now(), settings_.update_times);
    if (!next) co_return;
    {
      std::lock_guard lock(mu_);
      next_update_ = next->at;
    }
    if (!co_await sleepUntil(next->at)) co_return;
    const std::string label = config::FormatDailyTime(next->time);
    if (auto begun = beginUpdate("scheduled at " + label); !begun) {
      log::Warning(fmt::format("Scheduled update at {} not begun", label),
                   {{"error", begun.error().message()}});
    }
  }
}

net::awaitable<Result<>> Maintenance::awaitRestarted(const core::Server& server, int old_pid) {
  auto replaced_pid = [&] {
    const int pid = server.Status().pid;
    return pid != 0 && pid != old_pid;
  };
  const bool replaced =
      co_await lookUntil(replaced_pid, steady_clock::now() + kNewProcessBound, shutdown_);
  if (!replaced) co_return Error::Format("no new process within {}", Text(kNewProcessBound));
  const auto deadline = steady_clock::now() + core::kStartDeadline;
  while (steady_clock::now() < deadline) {
    auto health = co_await server.Healthcheck(nullptr, core::kHealthPollTimeout);
    if (health && health->OK) co_return Ok();
    if (!co_await shutdown_.SleepUntil(steady_clock::now() + kHealthRetry)) {
      co_return Error::Format("stopping");
    }
  }
  co_return Error::Format("no OK health check within {}", Text(core::kStartDeadline));
}

net::awaitable<void> Maintenance::restartRound(std::string label) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) co_return;
    if (phase_ != UpdatePhase::kNone) {
      log::Info(
          fmt::format("Scheduled restart at {} skipped: the game-server files are being "
                      "updated",
                      label));
      co_return;
    }
    round_ = core::TaskStatus{fmt::format("scheduled restart at {}", label), core::WallClock::now(),
                              std::nullopt};
  }
  log::Info(fmt::format("Scheduled restart at {}: restarting the instances one at a time", label));
  for (size_t i = 0; i < instances_.size(); ++i) {
    const auto number = static_cast<int64_t>(i);
    core::Server& server = *instances_[i];
    auto cancel = std::make_shared<Cancellation>(io_);
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      if (phase_ != UpdatePhase::kNone) {
        log::Info(
            fmt::format("Scheduled restart at {} ends early: the game-server files are "
                        "being updated",
                        label));
        break;
      }
      // Down, held, or with an action of its own on the way: nothing to restart now.
      if (!server.Running() || server.Held() || waits_.count(number)) continue;
      Wait wait;
      wait.scheduled = true;
      wait.label = label;
      wait.task = {
          fmt::format("waiting for the event to end, then the scheduled restart at {}", label),
          core::WallClock::now(), WallIn(settings_.max_wait)};
      wait.cancel = cancel;
      id = beginWait(number, std::move(wait));
      round_->what = fmt::format("scheduled restart at {}: server {}", label, number);
    }
    const IdleWait end = co_await WaitForIdle(server, steady_clock::now() + settings_.max_wait,
                                              settings_.idle_poll, *cancel);
    if (!endWait(number, id) || end == IdleWait::kCancelled) {
      if (shutdown_.Cancelled()) break;
      continue;  // an action took its place
    }
    if (end == IdleWait::kTimedOut) {
      log::Warning(fmt::format("Server {}: the event did not end within {}; restarting it anyway",
                               number, Text(settings_.max_wait)));
    }
    const int old_pid = server.Status().pid;
    auto restarted = server.RestartPlanned(core::SupervisionEventKind::kScheduledRestart,
                                           "scheduled restart at " + label);
    if (!restarted) {
      log::Error(fmt::format("Could not restart server {} as scheduled", number),
                 {{"error", restarted.error().message()}});
      continue;
    }
    log::Info(fmt::format("Scheduled restart of server {}", number), {{"at", label}});
    // One instance at a time: the next one waits until this one serves again.
    if (auto back = co_await awaitRestarted(server, old_pid); !back) {
      if (shutdown_.Cancelled()) break;
      log::Warning(fmt::format("Server {} does not answer OK after its scheduled restart; going on "
                               "with the next",
                               number),
                   {{"error", back.error().message()}});
    }
  }
  std::lock_guard lock(mu_);
  round_.reset();
}

// ---- Updates ----

Result<> Maintenance::Update() { return beginUpdate("requested"); }

void Maintenance::report(core::SupervisionEventKind kind, std::string error) const {
  if (!settings_.on_event) return;
  core::SupervisionEvent event;
  event.kind = kind;
  event.number = core::kAllInstances;
  event.error = std::move(error);
  event.time = std::chrono::system_clock::now();
  settings_.on_event(event);
}

Result<> Maintenance::beginUpdate(std::string why) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Error::Format("the supervisor is stopping");
    if (phase_ != UpdatePhase::kNone) return Error::Format("an update is under way already");
  }
  auto program = provision::FindSteamCMD();
  if (!program) {
    log::Error("Could not update the game-server files", {{"error", program.error().message()}});
    report(core::SupervisionEventKind::kUpdateFailed, program.error().message());
    {
      std::lock_guard lock(mu_);
      last_update_ = "failed: " + program.error().message();
      last_update_at_ = core::WallClock::now();
    }
    return program.error();
  }
  {
    std::lock_guard lock(mu_);
    // Looked at again: another update may have begun meanwhile.
    if (stopping_) return Error::Format("the supervisor is stopping");
    if (phase_ != UpdatePhase::kNone) return Error::Format("an update is under way already");
    phase_ = UpdatePhase::kWaiting;
    update_ = core::TaskStatus{"waiting for every event to end", core::WallClock::now(),
                               WallIn(settings_.max_wait)};
  }
  log::Info("Updating the game-server files once every instance is idle",
            {{"by", why}, {"max_wait", Text(settings_.max_wait)}});
  net::co_spawn(io_, runUpdate(*std::move(program), std::move(why)), net::detached);
  return Ok();
}

void Maintenance::setPhase(UpdatePhase phase, std::string what, std::optional<Duration> bound) {
  std::lock_guard lock(mu_);
  phase_ = phase;
  update_ = core::TaskStatus{std::move(what), core::WallClock::now(), std::nullopt};
  if (bound) update_->until = WallIn(*bound);
}

net::awaitable<bool> Maintenance::waitAllIdle() {
  const auto deadline = steady_clock::now() + settings_.max_wait;
  for (;;) {
    bool idle = true;
    for (const auto& server : instances_) {
      if (!server->Running()) continue;
      auto health = co_await server->Healthcheck(nullptr, core::kHealthPollTimeout);
      if (shutdown_.Cancelled()) co_return false;
      if (!health || !IsIdle(*health)) {
        idle = false;
        break;
      }
    }
    if (idle) co_return true;
    const auto now = steady_clock::now();
    if (now >= deadline) {
      log::Warning(
          fmt::format("Not every event ended within {}; updating the game-server files "
                      "anyway",
                      Text(settings_.max_wait)));
      co_return true;
    }
    if (!co_await shutdown_.SleepUntil(std::min(now + settings_.idle_poll, deadline))) {
      co_return false;
    }
  }
}

void Maintenance::finishUpdate(const Result<>& outcome, const std::string& why) {
  {
    std::lock_guard lock(mu_);
    phase_ = UpdatePhase::kNone;
    update_.reset();
    last_update_ = outcome ? std::string("updated") : "failed: " + outcome.error().message();
    last_update_at_ = core::WallClock::now();
  }
  if (outcome) {
    log::Info("The game-server files were updated and the instances started again", {{"by", why}});
    report(core::SupervisionEventKind::kUpdated, "");
  } else {
    report(core::SupervisionEventKind::kUpdateFailed, outcome.error().message());
  }
}

net::awaitable<void> Maintenance::runUpdate(std::string program, std::string why) {
  if (!co_await waitAllIdle()) co_return;  // shutting down

  // The waits of single actions give way: a stop that waited is carried out now (its instance
  // then stays down after the update), a restart is made by the update itself.
  std::vector<size_t> held;
  {
    std::lock_guard lock(mu_);
    if (stopping_) co_return;
    phase_ = UpdatePhase::kStopping;
    update_ = core::TaskStatus{"stopping the instances", core::WallClock::now(), std::nullopt};
    for (auto& [number, wait] : waits_) {
      wait.cancel->Cancel();
      if (!wait.scheduled && wait.action == InstanceAction::kStop) {
        (void)instances_[static_cast<size_t>(number)]->StopAndHold(core::HoldReason::kRequest);
      }
    }
    waits_.clear();
  }
  for (size_t i = 0; i < instances_.size(); ++i) {
    core::Server& server = *instances_[i];
    // Every instance that runs or is about to run again (restarting, backing off) is stopped and
    // held for the update, so that none starts on files being replaced; those that stay down
    // (stopped, failed, held by request) are left so.
    const core::InstanceState state = server.Status().state;
    if (server.Held() || state == core::InstanceState::kStopped ||
        state == core::InstanceState::kFailed) {
      continue;
    }
    if (auto stopped = server.StopAndHold(core::HoldReason::kUpdate); !stopped) {
      log::Error(fmt::format("Could not stop server {} for the update", i),
                 {{"error", stopped.error().message()}});
      continue;
    }
    held.push_back(i);
  }
  log::Info("Updating the game-server files: stopping the instances",
            {{"instances", std::to_string(held.size())}});
  auto none_running = [&] {
    return std::none_of(held.begin(), held.end(),
                        [&](size_t i) { return instances_[i]->Running(); });
  };
  const bool ended =
      co_await lookUntil(none_running, steady_clock::now() + kNewProcessBound, shutdown_);
  if (shutdown_.Cancelled()) co_return;
  if (!ended) log::Warning("Not every instance ended for the update; updating anyway");

  setPhase(UpdatePhase::kSteamCMD, "running SteamCMD", settings_.update_timeout);
  log::Info("Updating the game-server files with SteamCMD",
            {{"folder", pathutil::Utf8FromPath(settings_.shared_folder)},
             {"timeout", Text(settings_.update_timeout)}});
  // Arguments are named first throughout: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  SteamCMDUpdate run{program, settings_.shared_folder, settings_.steam_username,
                     settings_.steam_password, settings_.update_timeout};
  std::function<void(std::shared_ptr<platform::Process>)> on_started =
      [this](std::shared_ptr<platform::Process> process) {
        std::lock_guard lock(mu_);
        steamcmd_ = std::move(process);
      };
  Result<> outcome =
      co_await RunSteamCMDUpdate(io_, std::move(run), shutdown_, std::move(on_started));
  {
    std::lock_guard lock(mu_);
    steamcmd_.reset();
  }
  if (shutdown_.Cancelled()) co_return;

  if (outcome) {
    setPhase(UpdatePhase::kRefreshing, "renewing each instance's game-server folder");
    // File work: on the blocking thread, never on an event loop.
    auto shared = settings_.shared_folder;
    auto folders = settings_.instance_folders;
    auto renew = [shared, folders]() -> net::awaitable<void> {
      if (auto skins = provision::MakeStockSkinFolders(shared); !skins) {
        log::Error("Could not make the stock skin folders", {{"error", skins.error().message()}});
      }
      for (size_t i = 0; i < folders.size(); ++i) {
        if (auto renewed = provision::RefreshInstanceGameFolder(shared, folders[i] / "assetto");
            !renewed) {
          log::Error(fmt::format("Could not renew the game-server folder of server {}", i),
                     {{"error", renewed.error().message()}});
        }
      }
      co_return;
    };
    co_await net::co_spawn(blocking_, std::move(renew), net::use_awaitable);
  } else {
    log::Error(
        "Could not update the game-server files; starting the instances on the files they "
        "had",
        {{"error", outcome.error().message()}});
  }

  setPhase(UpdatePhase::kStarting, "starting the instances again");
  for (size_t i : held) {
    if (shutdown_.Cancelled()) co_return;
    if (auto started = co_await instances_[i]->StartAndAwaitHealth(); !started) {
      log::Error(fmt::format("Server {} did not start again after the update", i),
                 {{"error", started.error().message()}});
    }
  }
  finishUpdate(outcome, why);
}

// ---- State ----

core::MaintenanceStatus Maintenance::Read() const {
  std::lock_guard lock(mu_);
  core::MaintenanceStatus status;
  for (const auto& [number, wait] : waits_) status.waits.emplace(number, wait.task);
  status.update = update_;
  status.restarts = round_;
  status.last_update = last_update_;
  status.last_update_at = last_update_at_;
  status.next_restart = next_restart_;
  status.next_update = next_update_;
  return status;
}

void Maintenance::Shutdown() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  shutdown_.Cancel();
  for (auto& [number, wait] : waits_) wait.cancel->Cancel();
  waits_.clear();
  // An update under way interrupts SteamCMD itself (its run waits on shutdown_).
}

void Maintenance::Kill() {
  std::shared_ptr<platform::Process> steamcmd;
  {
    std::lock_guard lock(mu_);
    steamcmd = steamcmd_;
  }
  if (steamcmd && !steamcmd->HasEnded()) (void)steamcmd->Kill();
}

bool Maintenance::Busy() const {
  std::lock_guard lock(mu_);
  return steamcmd_ && !steamcmd_->HasEnded();
}

}  // namespace msup::maintenance
