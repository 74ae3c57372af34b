#pragma once
// Internal to core: what the supervising task of one instance shares with its Server and with the
// polls that record into its status.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/instance_status.h"
#include "core/restart_policy.h"
#include "core/server.h"
#include "core/supervision_event.h"
#include "platform/process.h"

namespace msup::core {

// A restart the supervisor asks for itself (Server::Restart, RestartPlanned), or the end of the
// process for a stop that keeps it down (StopAndHold), of the process `pid`.
struct RestartOrder {
  int pid = 0;
  std::optional<SupervisionEventKind> event;  // told to the hook, with `why`
  std::string why;
  // Not a failure (a request, a schedule, a stop): the restart policy is left out of it.
  bool planned = false;
};

// The state an instance held by `reason` shows once no process runs.
inline InstanceState HeldState(HoldReason reason) {
  return reason == HoldReason::kUpdate ? InstanceState::kUpdating
                                       : InstanceState::kStoppedByRequest;
}

// The states in which an instance runs no process and its supervising task waits for a start.
inline bool AwaitsStart(InstanceState state) {
  return state == InstanceState::kStopped || state == InstanceState::kStoppedByRequest ||
         state == InstanceState::kUpdating || state == InstanceState::kFailed;
}

// The supervising task owns a reference, so the state outlives the Server object while the task
// still runs.
struct Server::State {
  State(boost::asio::any_io_executor ex, ServerSettings record, client::Endpoint parsed, int port)
      : executor(std::move(ex)),
        settings(std::move(record)),
        target(std::move(parsed)),
        http_port(port),
        start(executor, 0),
        started(executor, 0),
        wake(executor, 1),
        orders(executor, 1),
        policy(settings.restart),
        status(settings.number, settings.proxy_address, settings.game_ports) {}

  std::shared_ptr<platform::Process> Command() const {
    std::lock_guard lock(mu);
    return command;
  }
  void SetCommand(std::shared_ptr<platform::Process> process) {
    std::lock_guard lock(mu);
    command = std::move(process);
  }
  // True once a shutdown path stopped the record or the supervisor began shutting down. An
  // interrupt from the console may reach the instance before the shutdown path interrupts it,
  // and end it first; it is not restarted then either.
  bool Stopping() const {
    if (settings.shutting_down && settings.shutting_down->load()) return true;
    std::lock_guard lock(mu);
    return stopping;
  }
  // Kept down until a start (StopAndHold), and why.
  std::optional<HoldReason> Held() const {
    std::lock_guard lock(mu);
    return hold;
  }
  // True when the instance must not be started now: the supervisor stops, or it is held.
  bool Halted() const { return Stopping() || Held().has_value(); }
  // Records that the instance stays down: kStopped, or the held state when it is held (and the
  // supervisor goes on).
  void StayDown(std::optional<std::string> exit) {
    auto held = Held();
    status.Stopped(std::move(exit),
                   held && !Stopping() ? HeldState(*held) : InstanceState::kStopped);
  }
  std::string Name() const {
    std::lock_guard lock(mu);
    return name;
  }
  void SetName(std::string display_name) {
    std::lock_guard lock(mu);
    name = std::move(display_name);
  }

  // Tells the hook, if any, about an event of this instance; `restarts` is the status's count.
  void Report(SupervisionEventKind kind, std::string exit_status, std::string error,
              int64_t crashes_in_a_row, bool health = false) const {
    if (!settings.on_event) return;
    SupervisionEvent event;
    event.kind = kind;
    event.number = settings.number;
    event.name = Name();
    event.exit_status = std::move(exit_status);
    event.error = std::move(error);
    event.restarts = status.Restarts();
    event.crashes_in_a_row = crashes_in_a_row;
    event.health = health;
    event.time = std::chrono::system_clock::now();
    settings.on_event(event);
  }

  // Starts the process and stores it in `command`, unless a shutdown path has stopped the
  // record: the check and the start happen under one lock, so a stop either sees the new
  // process or keeps it from starting, and no instance outlives a shutdown unnoticed.
  Result<> Spawn(const platform::SpawnOptions& options) {
    std::lock_guard lock(mu);
    command = nullptr;
    if (stopping || (settings.shutting_down && settings.shutting_down->load())) {
      return Error::Format("server {}: stopping", settings.number);
    }
    if (hold) return Error::Format("server {}: stopped until it is started", settings.number);
    auto process = platform::Process::Spawn(executor, options);
    if (!process) return process.error();
    command = std::move(*process);
    if (settings.output) settings.output->Capture(command->TakeOutput());
    status.Started(command->Pid());
    return Ok();
  }

  // Marks the record stopped (it is not started again), ends a pause before a restart, and
  // interrupts its process, if any.
  Result<> Stop() {
    std::shared_ptr<platform::Process> process;
    {
      std::lock_guard lock(mu);
      stopping = true;
      process = command;
    }
    wake.try_send(boost::system::error_code{});
    if (!process) return Ok();
    return process->Interrupt();
  }

  // Takes a restart order for the running process, unless one is being carried out already.
  bool BeginRestartOrder() {
    std::lock_guard lock(mu);
    if (restart_ordered) return false;
    restart_ordered = true;
    return true;
  }
  // The order has been carried out, or dropped.
  void EndRestartOrder() {
    std::lock_guard lock(mu);
    restart_ordered = false;
  }

  // Hands `order` for the running process to the supervising task.
  Result<> Order(RestartOrder order) {
    const int64_t number = settings.number;
    auto process = Command();
    if (Stopping()) return Error::Format("server {}: stopping", number);
    if (Held()) return Error::Format("server {}: stopped until it is started", number);
    if (!process || process->HasEnded()) return Error::Format("server {}: not running", number);
    if (!BeginRestartOrder()) {
      return Error::Format("server {}: a restart is under way already", number);
    }
    order.pid = process->Pid();
    if (!orders.try_send(boost::system::error_code{}, std::move(order))) {
      EndRestartOrder();
      return Error::Format("server {}: a restart is under way already", number);
    }
    return Ok();
  }

  // Marks the instance held and ends its process, if one runs (as an ordered restart ends it).
  Result<> Hold(HoldReason reason) {
    std::shared_ptr<platform::Process> process;
    {
      std::lock_guard lock(mu);
      if (stopping || (settings.shutting_down && settings.shutting_down->load())) {
        return Error::Format("server {}: stopping", settings.number);
      }
      hold = reason;
      process = command;
    }
    // Ends a pause before a restart: the supervising task then sees the hold.
    wake.try_send(boost::system::error_code{});
    if (!process || process->HasEnded()) {
      // Nothing runs: a task that waits for a start already shows the hold now; one that is
      // about to decide sees it itself.
      if (AwaitsStart(status.Snapshot().state)) status.Stopped(std::nullopt, HeldState(reason));
      return Ok();
    }
    // An order under way ends the process as well, and the hold keeps it down then.
    if (!BeginRestartOrder()) return Ok();
    if (!orders.try_send(boost::system::error_code{},
                         RestartOrder{process->Pid(), std::nullopt, "stop", true})) {
      EndRestartOrder();
    }
    return Ok();
  }

  // Takes a start request for an instance that waits for one: clears the hold.
  Result<> BeginStart() {
    const int64_t number = settings.number;
    if (settings.shutting_down && settings.shutting_down->load()) {
      return Error::Format("server {}: stopping", number);
    }
    std::lock_guard lock(mu);
    if (stopping) return Error::Format("server {}: stopping", number);
    if (start_asked) return Error::Format("server {}: a start is under way already", number);
    if (command && !command->HasEnded()) return Error::Format("server {}: running", number);
    const InstanceState now = status.Snapshot().state;
    if (!AwaitsStart(now)) return Error::Format("server {}: {}", number, StateName(now));
    start_asked = true;
    hold.reset();
    return Ok();
  }
  void EndStart() {
    std::lock_guard lock(mu);
    start_asked = false;
  }

  // Ends the current process by force, if one runs.
  Result<> Kill() const {
    auto process = Command();
    if (!process || process->HasEnded()) return Ok();
    return process->Kill();
  }

  const boost::asio::any_io_executor executor;
  const ServerSettings settings;
  const client::Endpoint target;  // the parsed proxy address
  const int http_port;            // of the instance's own web server
  // Unbuffered hand-overs between Start and the supervising task: a send completes only when
  // the other side receives.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> start;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Result<>)> started;
  // Holds one wake-up from Stop or a hold, which ends a pause before a restart at once.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  // Holds one restart order (Server::Restart, RestartPlanned, StopAndHold), taken while the
  // process runs.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, RestartOrder)>
      orders;

  // Used by the supervising task only.
  RestartPolicy policy;
  RestartPolicy::Clock::time_point started_at{};  // when the current process started
  std::set<std::pair<char, int>> ports_reported;  // ('t'cp or 'u'dp, port) found in use once
  // What the status page shows, restarts included. The supervising task makes every transition
  // but the polls'.
  InstanceStatusCell status;

  // The supervising task is the only writer of `command`; Start, Stop and the shutdown paths
  // copy it under the mutex. A copy that a restart has meanwhile replaced is harmless: the
  // handle signals through a pidfd, which never reaches another process that reused the pid.
  mutable std::mutex mu;
  std::shared_ptr<platform::Process> command;  // Guarded by mu.
  bool stopping = false;                       // Guarded by mu.
  bool restart_ordered = false;                // Guarded by mu: an order is given, not done.
  std::optional<HoldReason> hold;              // Guarded by mu: kept down until a start.
  bool start_asked = false;                    // Guarded by mu: a start request is on its way.
  std::string name;                            // Guarded by mu.
};

}  // namespace msup::core
