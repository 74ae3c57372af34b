#include "core/server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "config/duration.h"
#include "core/http_url.h"
#include "core/pid_record.h"
#include "platform/port_probe.h"
#include "platform/process.h"
#include "util/log.h"

namespace msup::core {

namespace net = boost::asio;

namespace {
// Wait after a poll that got no health-check record (the port may not be open yet).
constexpr auto kPollRetryDelay = std::chrono::seconds(1);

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
InstanceState HeldState(HoldReason reason) {
  return reason == HoldReason::kUpdate ? InstanceState::kUpdating
                                       : InstanceState::kStoppedByRequest;
}

// The states in which an instance runs no process and its supervising task waits for a start.
bool AwaitsStart(InstanceState state) {
  return state == InstanceState::kStopped || state == InstanceState::kStoppedByRequest ||
         state == InstanceState::kUpdating || state == InstanceState::kFailed;
}

// What the record's supervising task and its callers share. The task owns a reference, so the
// state outlives the Server object while the task still runs.
struct Supervision {
  Supervision(net::any_io_executor ex, int64_t number, std::filesystem::path folder,
              int64_t max_clients_override, std::string address, int http_port,
              GamePorts game_ports, RestartSettings restart, SupervisionHook on_event,
              const std::atomic<bool>* shutting_down, std::shared_ptr<InstanceOutput> output)
      : executor(ex),
        Number(number),
        Folder(std::move(folder)),
        MaxClientsOverride(max_clients_override),
        http_port(http_port),
        game_ports(game_ports),
        OnEvent(std::move(on_event)),
        shutting_down(shutting_down),
        Output(std::move(output)),
        start(ex, 0),
        started(ex, 0),
        wake(ex, 1),
        orders(ex, 1),
        policy(restart),
        status(number, std::move(address), game_ports) {}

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
    if (shutting_down && shutting_down->load()) return true;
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

  // Starts the process and stores it in `command`, unless a shutdown path has stopped the
  // record: the check and the start happen under one lock, so a stop either sees the new
  // process or keeps it from starting, and no instance outlives a shutdown unnoticed.
  Result<> Spawn(const platform::SpawnOptions& options) {
    std::lock_guard lock(mu);
    command = nullptr;
    if (stopping || (shutting_down && shutting_down->load())) {
      return Error::Format("server {}: stopping", Number);
    }
    if (hold) return Error::Format("server {}: stopped until it is started", Number);
    auto process = platform::Process::Spawn(executor, options);
    if (!process) return process.error();
    command = std::move(*process);
    if (Output) Output->Capture(command->TakeOutput());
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
    auto process = Command();
    if (Stopping()) return Error::Format("server {}: stopping", Number);
    if (Held()) return Error::Format("server {}: stopped until it is started", Number);
    if (!process || process->HasEnded()) return Error::Format("server {}: not running", Number);
    if (!BeginRestartOrder()) {
      return Error::Format("server {}: a restart is under way already", Number);
    }
    order.pid = process->Pid();
    if (!orders.try_send(boost::system::error_code{}, std::move(order))) {
      EndRestartOrder();
      return Error::Format("server {}: a restart is under way already", Number);
    }
    return Ok();
  }

  // Marks the instance held and ends its process, if one runs (as an ordered restart ends it).
  Result<> Hold(HoldReason reason) {
    std::shared_ptr<platform::Process> process;
    {
      std::lock_guard lock(mu);
      if (stopping || (shutting_down && shutting_down->load())) {
        return Error::Format("server {}: stopping", Number);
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
    if (shutting_down && shutting_down->load()) {
      return Error::Format("server {}: stopping", Number);
    }
    std::lock_guard lock(mu);
    if (stopping) return Error::Format("server {}: stopping", Number);
    if (start_asked) return Error::Format("server {}: a start is under way already", Number);
    if (command && !command->HasEnded()) return Error::Format("server {}: running", Number);
    const InstanceState now = status.Snapshot().state;
    if (!AwaitsStart(now)) return Error::Format("server {}: {}", Number, StateName(now));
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

  const net::any_io_executor executor;
  const int64_t Number;
  const std::filesystem::path Folder;
  const int64_t MaxClientsOverride;
  const int http_port;  // of the instance's own web server
  const GamePorts game_ports;
  const SupervisionHook OnEvent;
  const std::atomic<bool>* const shutting_down;
  const std::shared_ptr<InstanceOutput> Output;  // null: the output is not captured
  // Unbuffered hand-overs between Start and the supervising task: a send completes only when
  // the other side receives.
  net::experimental::concurrent_channel<void(boost::system::error_code)> start;
  net::experimental::concurrent_channel<void(boost::system::error_code, Result<>)> started;
  // Holds one wake-up from Stop, which ends a pause before a restart at once.
  net::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  // Holds one restart order from Server::Restart, taken while the process runs.
  net::experimental::concurrent_channel<void(boost::system::error_code, RestartOrder)> orders;

  // Used by the supervising task only.
  RestartPolicy policy;
  RestartPolicy::Clock::time_point started_at{};  // when the current process started
  int64_t restarts = 0;                           // successful restarts
  bool started_once = false;                      // a first start has succeeded
  std::set<std::pair<char, int>> ports_reported;  // ('t'cp or 'u'dp, port) found in use once
  // What the status page shows. The supervising task makes every transition but the polls'.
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

}  // namespace

using Clock = RestartPolicy::Clock;
using ExitChannel = net::experimental::concurrent_channel<void(boost::system::error_code,
                                                               Result<platform::ExitStatus>)>;

// Tells the hook, if any, about an event of this instance.
void report(const Supervision& state, SupervisionEventKind kind, std::string exit_status,
            std::string error, int64_t crashes_in_a_row) {
  if (!state.OnEvent) return;
  SupervisionEvent event;
  event.kind = kind;
  event.number = state.Number;
  event.name = state.Name();
  event.exit_status = std::move(exit_status);
  event.error = std::move(error);
  event.restarts = state.restarts;
  event.crashes_in_a_row = crashes_in_a_row;
  event.time = std::chrono::system_clock::now();
  state.OnEvent(event);
}

// How a process's run ended: its exit, and the restart order that ended it, if one did.
struct ProcessEnd {
  Result<platform::ExitStatus> exit = Error::Format("wait: not ended");
  std::optional<RestartOrder> order;
};

// Ends `process` for `order`: interrupted, kStopGrace to end by itself, then by force. Returns
// its exit, from `ended`.
net::awaitable<Result<platform::ExitStatus>> endForRestart(Supervision& state,
                                                           const platform::Process& process,
                                                           ExitChannel& ended) {
  using namespace net::experimental::awaitable_operators;
  // Where the interrupt cannot be delivered (Wine has no Ctrl+Break), there is nothing to wait
  // for.
  if (process.Interrupt()) {
    net::steady_timer grace(state.executor, kStopGrace);
    auto first = co_await (ended.async_receive(net::as_tuple(net::use_awaitable)) ||
                           grace.async_wait(net::as_tuple(net::use_awaitable)));
    if (first.index() == 0) co_return std::get<1>(std::get<0>(first));
  }
  if (auto killed = process.Kill(); !killed && !process.HasEnded()) {
    log::Error(fmt::format("Could not end server {}", state.Number),
               {{"error", killed.error().message()}});
  }
  auto [ec, exit] = co_await ended.async_receive(net::as_tuple(net::use_awaitable));
  if (ec) co_return Error::Format("wait: {}", ec.message());
  co_return exit;
}

// Awaits the end of `process`, or a restart order for it (Server::Restart), which it carries out.
// When `watch` (it was restarted after a crash) and it is still running kQuickCrash after its
// start, reports it recovered first.
net::awaitable<ProcessEnd> awaitEnd(Supervision& state, std::shared_ptr<platform::Process> process,
                                    bool watch, int64_t crashes_in_a_row) {
  using namespace net::experimental::awaitable_operators;
  // The wait runs on as a task of its own, so that neither the timer nor an order interrupts it.
  auto ended = std::make_shared<ExitChannel>(state.executor, 1);
  net::co_spawn(state.executor, process->Wait(),
                [ended](std::exception_ptr failure, Result<platform::ExitStatus> exit) {
                  if (failure) exit = Error::Format("wait: failed");
                  ended->try_send(boost::system::error_code{}, std::move(exit));
                });
  net::steady_timer recovered(state.executor, state.started_at + kQuickCrash);
  ProcessEnd end;
  for (;;) {
    std::variant<std::tuple<boost::system::error_code, Result<platform::ExitStatus>>,
                 std::tuple<boost::system::error_code, RestartOrder>,
                 std::tuple<boost::system::error_code>>
        first;
    if (watch) {
      first = co_await (ended->async_receive(net::as_tuple(net::use_awaitable)) ||
                        state.orders.async_receive(net::as_tuple(net::use_awaitable)) ||
                        recovered.async_wait(net::as_tuple(net::use_awaitable)));
    } else {
      auto either = co_await (ended->async_receive(net::as_tuple(net::use_awaitable)) ||
                              state.orders.async_receive(net::as_tuple(net::use_awaitable)));
      if (either.index() == 0) {
        first.emplace<0>(std::move(std::get<0>(either)));
      } else {
        first.emplace<1>(std::move(std::get<1>(either)));
      }
    }
    if (first.index() == 0) {
      auto& [ec, exit] = std::get<0>(first);
      end.exit = ec ? Result<platform::ExitStatus>(Error::Format("wait: {}", ec.message()))
                    : std::move(exit);
      co_return end;
    }
    if (first.index() == 2) {
      report(state, SupervisionEventKind::kRecovered, "", "", crashes_in_a_row);
      watch = false;
      continue;
    }
    auto& [ec, order] = std::get<1>(first);
    // An order given for an earlier process, or after a stop, is dropped.
    if (ec) continue;
    if (order.pid != process->Pid() || state.Stopping()) {
      state.EndRestartOrder();
      continue;
    }
    if (order.event) report(state, *order.event, "", order.why, crashes_in_a_row);
    end.exit = co_await endForRestart(state, *process, *ended);
    end.order = std::move(order);
    co_return end;
  }
}

// Pauses before a restart; false when Stop or a hold ended the pause (the instance is not started
// again).
net::awaitable<bool> pause(Supervision& state, Clock::duration delay) {
  using namespace net::experimental::awaitable_operators;
  if (state.Halted()) co_return false;
  net::steady_timer timer(state.executor, delay);
  co_await (timer.async_wait(net::as_tuple(net::use_awaitable)) ||
            state.wake.async_receive(net::as_tuple(net::use_awaitable)));
  co_return !state.Halted();
}

struct Server::State : Supervision {
  using Supervision::Supervision;
};

namespace {

// Reports each port of the instance that something else holds just before the instance starts,
// once per port: the instance would fail to listen on it (and, restarted at once, keep failing).
void reportPortsInUse(Supervision& state) {
  struct Use {
    char protocol;
    int64_t port;
    const char* what;
  };
  const GamePorts& game = state.game_ports;
  const Use uses[] = {{'t', state.http_port, "its web server (http.hostname)"},
                      {'t', game.http, "the game server's HTTP port"},
                      {'t', game.tcp, "the game server's TCP port"},
                      {'u', game.udp, "the game server's UDP port"}};
  for (const Use& use : uses) {
    if (use.port <= 0 || use.port > 65535) continue;
    const int port = static_cast<int>(use.port);
    const bool free =
        use.protocol == 't' ? platform::CanListenTcp(port) : platform::CanBindUdp(port);
    if (free || !state.ports_reported.insert({use.protocol, port}).second) continue;
    log::Warning(
        fmt::format("Server: {} finds port {} in use before it starts", state.Number, port),
        {{"protocol", use.protocol == 't' ? "tcp" : "udp"}, {"for", use.what}});
  }
}

// Starts the instance process, for the first start and for every restart.
Result<> doStart(Supervision& state) {
  log::Info(fmt::format("Starting server {}", state.Number));
  reportPortsInUse(state);
  // The record has no running process from here on until the start succeeds.
  state.SetCommand(nullptr);

  platform::SpawnOptions options;
  options.program = std::string("./") + kInstanceProgram;
  options.working_dir = state.Folder;
  if (state.MaxClientsOverride > 0) {
    options.environment =
        std::vector<std::string>{fmt::format("MAX_CLIENTS_OVERRIDE={}", state.MaxClientsOverride)};
  }
  // A console Ctrl+C reaches only the supervisor, which interrupts its instances itself.
  options.own_process_group = true;
  if (state.Output) {
    options.capture_output = true;
    options.output_executor = state.Output->ReaderExecutor();
  }

  auto spawned = state.Spawn(options);
  if (!spawned) return spawned;
  state.started_at = Clock::now();
  if (auto process = state.Command()) WritePidRecord(state.Folder, process->Pid());
  return spawned;
}

// One pass of the supervising task; false when the task ends.
net::awaitable<bool> supervise(Supervision& state) {
  bool requested = state.start.try_receive([](boost::system::error_code) {});
  if (!requested && !state.Command()) {
    auto [ec] = co_await state.start.async_receive(net::as_tuple(net::use_awaitable));
    if (ec) co_return false;  // the record is gone
    requested = true;
  }
  if (requested) {
    Result<> result = doStart(state);
    // A start on request after the first start is one more successful restart.
    if (result && state.started_once) ++state.restarts;
    if (result) state.started_once = true;
    auto [ec] = co_await state.started.async_send(boost::system::error_code{}, std::move(result),
                                                  net::as_tuple(net::use_awaitable));
    co_return !ec;
  }

  auto process = state.Command();
  const int64_t crashes_before = state.policy.CrashesInARow();
  ProcessEnd end = co_await awaitEnd(state, process, crashes_before > 0, crashes_before);
  // The process has ended: a later order is for the next one.
  if (end.order) state.EndRestartOrder();
  RemovePidRecord(state.Folder);
  const Result<platform::ExitStatus>& exit = end.exit;
  std::string reason = exit ? exit->Text() : exit.error().message();
  if (!end.order && !state.Stopping() && exit && !exit->Success() &&
      !platform::EndedOnConsoleEvent(*exit) && platform::ConsoleEventWindow().count() > 0) {
    // The end may come from a console event that has not reached the supervisor yet; the
    // decision waits for it that long. A stop ends the wait at once.
    co_await pause(state, platform::ConsoleEventWindow());
  }
  // A shutdown path interrupted it on purpose, or it is held, or it ended on a console event
  // (which stops the supervisor too), or cleanly: it is not started again. A restart order
  // restarts it however it ended.
  if (state.Halted() ||
      (!end.order && exit && (exit->Success() || platform::EndedOnConsoleEvent(*exit)))) {
    state.StayDown(reason);
    co_return false;  // stays down; nothing logged
  }
  // A planned restart is no crash: at once, whatever the policy, which counts nothing.
  RestartDecision decision =
      end.order && end.order->planned
          ? RestartDecision{true, Clock::duration::zero(), state.policy.CrashesInARow(), false}
          : state.policy.Crashed(state.started_at, Clock::now());
  if (!end.order) {
    report(state, SupervisionEventKind::kCrashed, reason, "", decision.crashes_in_a_row);
    if (decision.crash_loop) {
      report(state, SupervisionEventKind::kCrashLoop, reason, "", decision.crashes_in_a_row);
    }
    log::Error(fmt::format("Server: {} crashed. Restarting...", state.Number), {{"error", reason}});
  }
  state.status.Crashed(reason);
  for (;;) {
    if (decision.delay > Clock::duration::zero()) {
      // No process while it waits: a stop has nothing to interrupt.
      state.SetCommand(nullptr);
      log::Warning(fmt::format("Server: {} crashed {} times in a row; next start in {}",
                               state.Number, decision.crashes_in_a_row,
                               config::FormatDuration(decision.delay)));
      state.status.BackingOff(WallClock::now() +
                              std::chrono::duration_cast<WallClock::duration>(decision.delay));
      if (!co_await pause(state, decision.delay)) {
        state.StayDown(std::nullopt);
        co_return false;
      }
    }
    auto restarted = doStart(state);
    if (restarted) {
      ++state.restarts;
      co_return true;
    }
    if (state.Halted()) {
      state.StayDown(std::nullopt);
      co_return false;
    }
    log::Error("Failed to restart server", {{"error", restarted.error().message()}});
    decision = state.policy.StartFailed(platform::IsTransientSpawnFailure(restarted.error()));
    report(state, SupervisionEventKind::kStartFailed, "", restarted.error().message(),
           decision.crashes_in_a_row);
    if (!decision.restart) {
      state.status.Failed(restarted.error().message());
      co_return false;
    }
  }
}

// The supervising task of one record (`loop`): serves start requests, restarts the process after
// every unsuccessful end; after a clean exit, a failed restart or a stop that holds the
// instance, it waits for a start on request. It ends with the record, or once the supervisor
// stops. An exception out of a pass is logged and supervision goes on after a pause, so the
// instance is never left unsupervised.
net::awaitable<void> loop(std::shared_ptr<Supervision> state) {
  for (;;) {
    std::string failure;
    try {
      if (co_await supervise(*state)) continue;
      if (!state->start.is_open() || state->Stopping()) co_return;
      // Stays down: the next pass waits for a start request.
      state->SetCommand(nullptr);
      continue;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    log::Error(fmt::format("Supervision of server {} failed", state->Number), {{"error", failure}});
    net::steady_timer pause(state->executor, kPollRetryDelay);
    co_await pause.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace

Server::Server(ServerSettings settings, Endpoint target, NameRegistry& names,
               std::shared_ptr<State> state)
    : Number(settings.number),
      ProxyAddress(std::move(settings.proxy_address)),
      MaxClientsOverride(settings.max_clients_override),
      Target(std::move(target)),
      names_(names),
      state_(std::move(state)) {}

Server::~Server() {
  // Ends a supervising task that still waits for its first start request.
  state_->start.close();
}

net::awaitable<Result<>> Server::Start() {
  auto state = state_;
  auto [send_ec] = co_await state->start.async_send(boost::system::error_code{},
                                                    net::as_tuple(net::use_awaitable));
  if (send_ec) co_return Error::Format("server {}: supervision has ended", Number);
  auto [receive_ec, started] =
      co_await state->started.async_receive(net::as_tuple(net::use_awaitable));
  if (receive_ec) co_return Error::Format("server {}: supervision has ended", Number);
  if (!started) co_return started.error();

  auto healthy = co_await awaitHealthy();
  if (!healthy) (void)state->Stop();
  co_return healthy;
}

net::awaitable<Result<>> Server::awaitHealthy() const {
  auto state = state_;
  log::Info(fmt::format("Awaiting health check result for server: {}", Number));
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  net::steady_timer timer(state->executor);
  // The deadline is checked between polls only; each poll is bounded by kHealthPollTimeout.
  while (std::chrono::steady_clock::now() < deadline) {
    auto health = co_await Healthcheck();
    if (!health) {
      timer.expires_after(kPollRetryDelay);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    if (health->OK) {
      state->SetName(health->ServerName);
      log::Info(fmt::format("Received OK health check for server: {} (version: {})", Number,
                            health->Version));
      co_return Ok();
    }
  }
  co_return Error::Format("health check timed out");
}

Result<> Server::Stop() { return state_->Stop(); }

Result<> Server::Restart(SupervisionEventKind event, std::string why) {
  return state_->Order(RestartOrder{0, event, std::move(why), false});
}

Result<> Server::RestartPlanned(std::optional<SupervisionEventKind> event, std::string why) {
  return state_->Order(RestartOrder{0, event, std::move(why), true});
}

Result<> Server::StopAndHold(HoldReason reason) { return state_->Hold(reason); }

std::optional<HoldReason> Server::Held() const { return state_->Held(); }

namespace {

// Hands a start request (BeginStart taken) to the supervising task and returns its result; a
// start that fails marks the instance failed.
net::awaitable<Result<>> askStart(std::shared_ptr<Supervision> state) {
  Result<> result = Ok();
  auto [send_ec] = co_await state->start.async_send(boost::system::error_code{},
                                                    net::as_tuple(net::use_awaitable));
  if (send_ec) {
    result = Error::Format("server {}: supervision has ended", state->Number);
  } else {
    auto [receive_ec, started] =
        co_await state->started.async_receive(net::as_tuple(net::use_awaitable));
    result = receive_ec ? Result<>(Error::Format("server {}: supervision has ended", state->Number))
                        : std::move(started);
  }
  state->EndStart();
  if (!result) {
    if (state->Halted()) {
      // Stopped again before the process could start.
      state->StayDown(std::nullopt);
    } else {
      log::Error(fmt::format("Could not start server {}", state->Number),
                 {{"error", result.error().message()}});
      state->status.Failed(result.error().message());
    }
  }
  co_return result;
}

}  // namespace

Result<> Server::StartOnRequest() {
  if (auto begun = state_->BeginStart(); !begun) return begun;
  net::co_spawn(
      state_->executor,
      [state = state_]() -> net::awaitable<void> { (void)co_await askStart(state); },
      net::detached);
  return Ok();
}

net::awaitable<Result<>> Server::StartAndAwaitHealth() {
  if (auto begun = state_->BeginStart(); !begun) co_return begun;
  auto started = co_await askStart(state_);
  if (!started) co_return started;
  co_return co_await awaitHealthy();
}

Result<> Server::Kill() { return state_->Kill(); }

bool Server::HasProcess() const { return state_->Command() != nullptr; }

bool Server::Running() const {
  auto process = state_->Command();
  return process && !process->HasEnded();
}

InstanceStatus Server::Status() const { return state_->status.Snapshot(); }

const InstanceOutput* Server::Output() const { return state_->Output.get(); }

namespace {

// Awaits `poll` and records its result and latency in `state`'s status; tells the hook when it
// found a healthy instance failing. Runs on whichever loop polls, so it reads nothing that only
// the supervising task may touch.
// The poll is made inside (rather than handed in as an awaitable not yet started), so that
// nothing of it lives in this frame's parameters.
net::awaitable<Result<HealthCheckResponse>> Recorded(std::shared_ptr<Supervision> state,
                                                     std::string address, NameRegistry& names,
                                                     HealthConnectionPool* pool,
                                                     std::chrono::steady_clock::duration limit) {
  HealthPollRecord record;
  record.at = WallClock::now();
  auto began = std::chrono::steady_clock::now();
  // Each poll is a named awaitable of its own: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  std::optional<Result<HealthCheckResponse>> polled;
  if (pool != nullptr) {
    auto poll = core::Healthcheck(address, names, *pool, limit);
    polled.emplace(co_await std::move(poll));
  } else {
    auto poll = core::Healthcheck(address, names);
    polled.emplace(co_await std::move(poll));
  }
  Result<HealthCheckResponse> result = std::move(*polled);
  record.latency = std::chrono::steady_clock::now() - began;
  record.answered = result.has_value();
  if (result) {
    record.ok = result->OK;
    record.server_id = result->ServerID;
    record.answer = std::make_shared<const HealthCheckResponse>(*result);
  } else {
    record.error = result.error().message();
  }
  const std::string error = result ? "the health check did not answer OK" : record.error;
  const HealthChange change = state->status.Polled(std::move(record));
  if (change != HealthChange::kNone && state->OnEvent) {
    SupervisionEvent event;
    event.kind = change == HealthChange::kLost ? SupervisionEventKind::kUnhealthy
                                               : SupervisionEventKind::kRecovered;
    event.health = change == HealthChange::kRegained;
    event.number = state->Number;
    event.name = state->Name();
    if (change == HealthChange::kLost) event.error = error;
    event.restarts = state->status.Snapshot().restarts;
    event.time = std::chrono::system_clock::now();
    state->OnEvent(event);
  }
  co_return result;
}

}  // namespace

net::awaitable<Result<HealthCheckResponse>> Server::Healthcheck() const {
  return Recorded(state_, ProxyAddress, names_, nullptr, {});
}

net::awaitable<Result<HealthCheckResponse>> Server::Healthcheck(
    HealthConnectionPool& pool, std::chrono::steady_clock::duration limit) const {
  return Recorded(state_, ProxyAddress, names_, &pool, limit);
}

Result<std::unique_ptr<Server>> NewServer(net::any_io_executor executor, ServerSettings settings,
                                          NameRegistry& names) {
  auto url = ParseHttpUrl(settings.proxy_address);
  if (!url) return url.error();
  int http_port = 0;
  std::from_chars(url->port.data(), url->port.data() + url->port.size(), http_port);
  auto state = std::make_shared<Server::State>(
      executor, settings.number, settings.folder, settings.max_clients_override,
      settings.proxy_address, http_port, settings.game_ports, settings.restart, settings.on_event,
      settings.shutting_down, settings.output);
  std::unique_ptr<Server> server(
      new Server(std::move(settings), Endpoint{url->host, url->port}, names, state));
  net::co_spawn(executor, loop(std::move(state)), net::detached);
  return server;
}

}  // namespace msup::core
