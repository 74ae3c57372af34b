#pragma once
// One supervised instance: its record, its child process and the task that restarts it.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/endpoint.h"
#include "core/healthcheck.h"
#include "core/instance_output.h"
#include "core/instance_status.h"
#include "core/name_registry.h"
#include "core/restart_policy.h"
#include "core/supervision_event.h"
#include "util/error.h"
#include "util/instance_program.h"

namespace msup::core {

// How long an instance that the supervisor interrupts (at shutdown, or to restart it) may take to
// end by itself before it is ended by force.
constexpr auto kStopGrace = std::chrono::seconds(10);

// One provisioned instance, as NewServer is given it; the Server keeps it whole.
struct ServerSettings {
  int64_t number = 0;
  std::filesystem::path folder = {};  // the instance's working folder, absolute
  std::string proxy_address = {};     // "http://127.0.0.1:PORT"
  int64_t max_clients_override = -1;
  // When a restart happens; by default at once, and a failed restart ends supervision.
  RestartSettings restart = {};
  // Called at each supervision event; empty: nobody is told.
  SupervisionHook on_event = {};
  // Set once the supervisor shuts down (it may be set on any thread): from then on an instance
  // that ends is not restarted. Null: never set. Must outlive the record's supervising task.
  const std::atomic<bool>* shutting_down = nullptr;
  portutil::GamePorts game_ports = {};  // shown by the status page
  // Where the instance's standard output and error go (servers.yml log.instances); null: they
  // are the supervisor's own.
  std::shared_ptr<InstanceOutput> output = nullptr;
};

// Why an instance is kept down until it is started again: stopped through the status token's
// action, or for an update of the shared game-server files.
enum class HoldReason { kRequest, kUpdate };

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The record as NewServer was given it, and its parts under the names the supervisor uses.
  const ServerSettings& Settings;
  const int64_t& Number;
  const std::string& ProxyAddress;  // "http://127.0.0.1:PORT"
  const int64_t& MaxClientsOverride;
  // The parsed ProxyAddress; the front builds this instance's forwarding proxy from it.
  const client::Endpoint& Target;

  // Requests the first start of the process from the supervising task, then polls the health
  // check until OK, at most kStartDeadline (then stops the instance as Stop does and fails
  // with "health check timed out"). Called once, by start-up.
  boost::asio::awaitable<Result<>> Start();

  // When the instance has a process, sends it the interrupt signal and returns the result of
  // sending; otherwise succeeds. From then on the instance is not started or restarted again,
  // so a restart that runs at the same time cannot leave a process behind. Safe from any
  // thread.
  Result<> Stop();

  // Restarts the running process on the supervisor's own account (a hung instance, for one): the
  // supervising task tells the hook `event` with `why` as its error, interrupts the process,
  // gives it kStopGrace to end, ends it by force (its whole process group on POSIX, its job on
  // Windows) when it has not, and starts it again under the restart policy, as after a crash
  // (counting a restart; a policy that backs off may wait first). Returns once the request is
  // taken; fails when the instance runs no process, is stopping, or a restart is under way
  // already. Safe from any thread.
  Result<> Restart(SupervisionEventKind event, std::string why);

  // As Restart, for the supervisor's own plan (a request, a schedule) rather than a failure: the
  // new process starts at once whatever the restart policy, whose count of crashes is left
  // alone. `event`, when given, is told to the hook with `why`. Fails as Restart does, and while
  // the instance is held (StopAndHold). Safe from any thread.
  Result<> RestartPlanned(std::optional<SupervisionEventKind> event, std::string why);

  // Stops the instance and keeps it down until StartOnRequest or StartAndAwaitHealth: its
  // process is ended as Restart ends it (interrupted, kStopGrace, then by force) and is not
  // started again, neither by the restart policy nor by an ordered restart. Once no process runs
  // its state is kStoppedByRequest (kUpdating for an update). An instance that runs no process
  // (backing off, stopped, failed) is marked so at once. Fails while the supervisor is stopping.
  // Safe from any thread.
  Result<> StopAndHold(HoldReason reason);

  // Starts an instance that runs no process and whose supervision waits for a start: stopped
  // (cleanly, by request, for an update) or failed. Returns once the start is asked for; the
  // supervising task starts the process (a failure to start marks the instance failed, logged).
  // Fails while a process runs or a start is under way, and while the supervisor is stopping.
  // Safe from any thread.
  Result<> StartOnRequest();

  // As StartOnRequest, then polls the health check until OK, at most kStartDeadline, as Start
  // does at start-up; but when the deadline passes the instance is left running under
  // supervision, and the error is "health check timed out".
  boost::asio::awaitable<Result<>> StartAndAwaitHealth();

  // Why the instance is kept down, while it is (StopAndHold until the next start).
  std::optional<HoldReason> Held() const;

  // Ends the instance's process, and whatever it started, at once (platform::Process::Kill).
  // For the end of a shutdown, after Stop: the instance is not started again. Succeeds when no
  // process runs. Safe from any thread.
  Result<> Kill();

  // True once a process has been started for this instance.
  bool HasProcess() const;
  // True while the instance has a process that has not ended.
  bool Running() const;

  // A copy of the instance's status (no poll is made for it): its state, and its last health
  // poll with the record the instance answered (last_poll->answer), which the health monitor
  // keeps current. Safe from any thread.
  InstanceStatus Status() const;

  // The instance's captured output, or null when its output is not captured.
  const InstanceOutput* Output() const;

  // One health-check poll of this instance (core::Healthcheck), bounded by `limit`, on the
  // kept-alive connections of `pool` (the pool of the event loop that runs the poll, which must
  // outlive it), or on a connection of its own when `pool` is null. Records its result and
  // latency in the instance's status, tells the hook when it found a healthy instance failing or
  // an unhealthy one well again, and records the instance's name in the registry the record was
  // made with.
  boost::asio::awaitable<Result<HealthCheckResponse>> Healthcheck(
      client::IdlePool* pool, std::chrono::steady_clock::duration limit) const;

  struct State;

 private:
  friend Result<std::unique_ptr<Server>> NewServer(boost::asio::any_io_executor executor,
                                                   ServerSettings settings, NameRegistry& names);
  Server(std::shared_ptr<State> state, NameRegistry& names);
  // Polls the health check until it answers OK, at most kStartDeadline from now.
  boost::asio::awaitable<Result<>> awaitHealthy() const;
  NameRegistry& names_;
  std::shared_ptr<State> state_;
};

// Parses the proxy address (an address that is not a valid http URL with host and port is the
// error, and then no task starts), and starts the record's supervising task on `executor`.
// Does not start the instance process. `names` must outlive the record.
Result<std::unique_ptr<Server>> NewServer(boost::asio::any_io_executor executor,
                                          ServerSettings settings, NameRegistry& names);

// The instance list: position equals Number. Filled during start-up, read-only afterwards.
using InstanceList = std::vector<std::unique_ptr<Server>>;

}  // namespace msup::core
