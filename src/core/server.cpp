#include "core/server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <filesystem>
#include <utility>

#include "config/duration.h"
#include "core/http_url.h"
#include "core/pid_record.h"
#include "core/server_state.h"
#include "platform/port_probe.h"
#include "platform/process.h"
#include "util/log.h"

namespace msup::core {

namespace net = boost::asio;

namespace {

// Wait after a poll that got no health-check record (the port may not be open yet).
constexpr auto kPollRetryDelay = std::chrono::seconds(1);

using State = Server::State;
using Clock = RestartPolicy::Clock;
using ExitChannel = net::experimental::concurrent_channel<void(boost::system::error_code,
                                                               Result<platform::ExitStatus>)>;

// How a process's run ended: its exit, and the restart order that ended it, if one did.
struct ProcessEnd {
  Result<platform::ExitStatus> exit = Error::Format("wait: not ended");
  std::optional<RestartOrder> order;
};

// Ends `process` for `order`: interrupted, kStopGrace to end by itself, then by force. Returns
// its exit, from `ended`.
net::awaitable<Result<platform::ExitStatus>> endForRestart(State& state,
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
    log::Error(fmt::format("Could not end server {}", state.settings.number),
               {{"error", killed.error().message()}});
  }
  auto [ec, exit] = co_await ended.async_receive(net::as_tuple(net::use_awaitable));
  if (ec) co_return Error::Format("wait: {}", ec.message());
  co_return exit;
}

// Awaits the end of `process`, or a restart order for it (Server::Restart), which it carries out.
// When `watch` (it was restarted after a crash) and it is still running kQuickCrash after its
// start, reports it recovered first.
net::awaitable<ProcessEnd> awaitEnd(State& state, std::shared_ptr<platform::Process> process,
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
      state.Report(SupervisionEventKind::kRecovered, "", "", crashes_in_a_row);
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
    if (order.event) state.Report(*order.event, "", order.why, crashes_in_a_row);
    end.exit = co_await endForRestart(state, *process, *ended);
    end.order = std::move(order);
    co_return end;
  }
}

// Pauses before a restart; false when Stop or a hold ended the pause (the instance is not started
// again).
net::awaitable<bool> pause(State& state, Clock::duration delay) {
  using namespace net::experimental::awaitable_operators;
  if (state.Halted()) co_return false;
  net::steady_timer timer(state.executor, delay);
  co_await (timer.async_wait(net::as_tuple(net::use_awaitable)) ||
            state.wake.async_receive(net::as_tuple(net::use_awaitable)));
  co_return !state.Halted();
}

// Reports each port of the instance that something else holds just before the instance starts,
// once per port: the instance would fail to listen on it (and, restarted at once, keep failing).
void reportPortsInUse(State& state) {
  struct Use {
    char protocol;
    int64_t port;
    const char* what;
  };
  const portutil::GamePorts& game = state.settings.game_ports;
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
    log::Warning(fmt::format("Server: {} finds port {} in use before it starts",
                             state.settings.number, port),
                 {{"protocol", use.protocol == 't' ? "tcp" : "udp"}, {"for", use.what}});
  }
}

// Starts the instance process, for the first start and for every restart.
Result<> doStart(State& state) {
  log::Info(fmt::format("Starting server {}", state.settings.number));
  reportPortsInUse(state);
  // The record has no running process from here on until the start succeeds.
  state.SetCommand(nullptr);

  platform::SpawnOptions options;
  options.program = std::string("./") + kInstanceProgram;
  options.working_dir = state.settings.folder;
  if (state.settings.max_clients_override > 0) {
    options.environment = std::vector<std::string>{
        fmt::format("MAX_CLIENTS_OVERRIDE={}", state.settings.max_clients_override)};
  }
  // A console Ctrl+C reaches only the supervisor, which interrupts its instances itself.
  options.own_process_group = true;
  if (state.settings.output) {
    options.capture_output = true;
    options.output_executor = state.settings.output->ReaderExecutor();
  }

  auto spawned = state.Spawn(options);
  if (!spawned) return spawned;
  state.started_at = Clock::now();
  if (auto process = state.Command()) WritePidRecord(state.settings.folder, process->Pid());
  return spawned;
}

// One pass of the supervising task; false when the task ends.
net::awaitable<bool> supervise(State& state) {
  bool requested = state.start.try_receive([](boost::system::error_code) {});
  if (!requested && !state.Command()) {
    auto [ec] = co_await state.start.async_receive(net::as_tuple(net::use_awaitable));
    if (ec) co_return false;  // the record is gone
    requested = true;
  }
  if (requested) {
    Result<> result = doStart(state);
    auto [ec] = co_await state.started.async_send(boost::system::error_code{}, std::move(result),
                                                  net::as_tuple(net::use_awaitable));
    co_return !ec;
  }

  auto process = state.Command();
  const int64_t crashes_before = state.policy.CrashesInARow();
  ProcessEnd end = co_await awaitEnd(state, process, crashes_before > 0, crashes_before);
  // The process has ended: a later order is for the next one.
  if (end.order) state.EndRestartOrder();
  RemovePidRecord(state.settings.folder);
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
    state.Report(SupervisionEventKind::kCrashed, reason, "", decision.crashes_in_a_row);
    if (decision.crash_loop) {
      state.Report(SupervisionEventKind::kCrashLoop, reason, "", decision.crashes_in_a_row);
    }
    log::Error(fmt::format("Server: {} crashed. Restarting...", state.settings.number),
               {{"error", reason}});
  }
  state.status.Crashed(reason);
  for (;;) {
    if (decision.delay > Clock::duration::zero()) {
      // No process while it waits: a stop has nothing to interrupt.
      state.SetCommand(nullptr);
      log::Warning(fmt::format("Server: {} crashed {} times in a row; next start in {}",
                               state.settings.number, decision.crashes_in_a_row,
                               config::FormatDuration(decision.delay)));
      state.status.BackingOff(WallClock::now() +
                              std::chrono::duration_cast<WallClock::duration>(decision.delay));
      if (!co_await pause(state, decision.delay)) {
        state.StayDown(std::nullopt);
        co_return false;
      }
    }
    auto restarted = doStart(state);
    if (restarted) co_return true;
    if (state.Halted()) {
      state.StayDown(std::nullopt);
      co_return false;
    }
    log::Error("Failed to restart server", {{"error", restarted.error().message()}});
    decision = state.policy.StartFailed(platform::IsTransientSpawnFailure(restarted.error()));
    state.Report(SupervisionEventKind::kStartFailed, "", restarted.error().message(),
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
net::awaitable<void> loop(std::shared_ptr<State> state) {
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
    log::Error(fmt::format("Supervision of server {} failed", state->settings.number),
               {{"error", failure}});
    net::steady_timer pause(state->executor, kPollRetryDelay);
    co_await pause.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace

Server::Server(std::shared_ptr<State> state, NameRegistry& names)
    : Settings(state->settings),
      Number(state->settings.number),
      ProxyAddress(state->settings.proxy_address),
      MaxClientsOverride(state->settings.max_clients_override),
      Target(state->target),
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
    auto health = co_await Healthcheck(nullptr, kHealthPollTimeout);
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
net::awaitable<Result<>> askStart(std::shared_ptr<State> state) {
  Result<> result = Ok();
  auto [send_ec] = co_await state->start.async_send(boost::system::error_code{},
                                                    net::as_tuple(net::use_awaitable));
  if (send_ec) {
    result = Error::Format("server {}: supervision has ended", state->settings.number);
  } else {
    auto [receive_ec, started] =
        co_await state->started.async_receive(net::as_tuple(net::use_awaitable));
    result =
        receive_ec
            ? Result<>(Error::Format("server {}: supervision has ended", state->settings.number))
            : std::move(started);
  }
  state->EndStart();
  if (!result) {
    if (state->Halted()) {
      // Stopped again before the process could start.
      state->StayDown(std::nullopt);
    } else {
      log::Error(fmt::format("Could not start server {}", state->settings.number),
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

const InstanceOutput* Server::Output() const { return state_->settings.output.get(); }

Result<std::unique_ptr<Server>> NewServer(net::any_io_executor executor, ServerSettings settings,
                                          NameRegistry& names) {
  auto url = ParseHttpUrl(settings.proxy_address);
  if (!url) return url.error();
  int http_port = 0;
  std::from_chars(url->port.data(), url->port.data() + url->port.size(), http_port);
  auto state = std::make_shared<Server::State>(executor, std::move(settings),
                                               client::Endpoint{url->host, url->port}, http_port);
  std::unique_ptr<Server> server(new Server(state, names));
  net::co_spawn(executor, loop(std::move(state)), net::detached);
  return server;
}

}  // namespace msup::core
