#include "app/startup.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "app/log_file.h"
#include "config/configuration.h"
#include "config/duration.h"
#include "config/servers_file.h"
#include "core/health_monitor.h"
#include "core/pid_record.h"
#include "front/front.h"
#include "platform/console.h"
#include "platform/service.h"
#include "provision/game_folder.h"
#include "provision/instance_dir.h"
#include "store/seeding.h"
#include "util/log.h"
#include "util/path.h"
#include "util/version.h"

namespace msup::app {

namespace net = boost::asio;

namespace {

// Names a PEM file whose certificates alone are trusted for HTTPS webhooks. For tests only: it
// lets a test receiver with its own certificate stand in for a real one.
constexpr const char* kTestWebhookCaVariable = "MSUP_TEST_WEBHOOK_CA_FILE";

// No machine hosts more instances than this; a larger count in servers.yml is a mistake (a
// stray digit), which would otherwise make instance folders without end.
constexpr int64_t kMaxServers = 1000;

// What the blocking part of start-up hands back to the sequence.
struct Provisioned {
  config::Configuration cfg;
  front::StatusAccess status_access;
  std::filesystem::path install_path;
  std::vector<provision::InstanceDir> dirs;
  config::RestartSection restart;
  std::vector<config::WebhookEntry> notify;
  config::FrontSection front;
  config::HealthSection health;
  config::LogSection log;
  config::ScheduleSection schedule;
};

// Who may read the status paths, as servers.yml says.
Result<front::StatusAccess> StatusAccessOf(const config::StatusSettings& settings) {
  if (!settings.Allow) return front::StatusAccess(front::LoopbackNetworks(), settings.Token);
  std::vector<front::Network> allow;
  for (const auto& text : *settings.Allow) {
    auto network = front::ParseNetwork(text);
    if (!network) return Error::Format("status.allow: {}", network.error().message());
    allow.push_back(*network);
  }
  return front::StatusAccess(std::move(allow), settings.Token);
}

// The front's bounds that servers.yml sets; the others keep their defaults.
void ApplyFrontSection(const config::FrontSection& section, front::FrontOptions& options) {
  using Duration = std::chrono::steady_clock::duration;
  if (section.HeaderTimeout) {
    options.deadlines.header = std::chrono::duration_cast<Duration>(*section.HeaderTimeout);
  }
  if (section.BodyTimeout) {
    options.deadlines.body = std::chrono::duration_cast<Duration>(*section.BodyTimeout);
  }
  if (section.IdleTimeout) {
    options.deadlines.idle = std::chrono::duration_cast<Duration>(*section.IdleTimeout);
  }
  if (section.MaxConnections) {
    options.max_connections = static_cast<size_t>(*section.MaxConnections);
  }
  if (section.MaxConnectionsPerAddress) {
    options.max_connections_per_address = static_cast<size_t>(*section.MaxConnectionsPerAddress);
  }
  options.certificate_check = std::chrono::duration_cast<Duration>(section.CertificateCheck);
}

// What the actions, the schedules and the updates work with.
maintenance::MaintenanceSettings MaintenanceSettingsOf(const config::ScheduleSection& schedule,
                                                       const config::Configuration& cfg,
                                                       std::filesystem::path shared,
                                                       std::vector<std::filesystem::path> folders,
                                                       core::SupervisionHook on_event) {
  using Duration = maintenance::Duration;
  maintenance::MaintenanceSettings settings;
  settings.restart_times = schedule.Restart;
  settings.update_times = schedule.Update;
  settings.max_wait = std::chrono::duration_cast<Duration>(schedule.MaxWait);
  settings.update_timeout = std::chrono::duration_cast<Duration>(schedule.UpdateTimeout);
  settings.idle_poll = std::chrono::duration_cast<Duration>(schedule.IdlePoll);
  settings.shared_folder = std::move(shared);
  settings.instance_folders = std::move(folders);
  settings.steam_username = cfg.Steam.Username;
  settings.steam_password = cfg.Steam.Password;
  settings.on_event = std::move(on_event);
  return settings;
}

// Fails when `servers` is more than one supervisor can run: more than kMaxServers, or more
// instances than the game-port range can give ports to.
Result<> CheckServerCount(int64_t servers) {
  const int64_t limit = std::min<int64_t>(kMaxServers, store::SeedableStores());
  if (servers <= limit) return Ok();
  return Error::Format("servers: {} is more than one supervisor runs (at most {})", servers, limit);
}

// Reads both configuration files and provisions every instance folder, in list order. Blocks the
// calling thread. A failure is logged as fatal and gives nullopt (no instance runs yet).
std::optional<Provisioned> ReadAndProvision(const store::GroupsWatch& groups,
                                            portutil::PortAllocator& ports) {
  auto servers = config::readConfig("./servers.yml");
  if (!servers) {
    Fatal("Could not read servers.yml file", servers.error());
    return std::nullopt;
  }
  // From here on the log also goes to the file servers.yml names (as a service: the default
  // file it already writes, unless servers.yml names another).
  UseLogFile(servers->Log, platform::RunningAsService());
  for (const auto& unknown : servers->UnknownKeys) log::Warning(unknown.Warning());
  if (auto count = CheckServerCount(servers->Servers); !count) {
    Fatal("Too many servers in servers.yml", count.error());
    return std::nullopt;
  }
  auto cfg = config::ReadConfig("./config.yml");
  if (!cfg) {
    Fatal("Could not read config.yml file", cfg.error());
    return std::nullopt;
  }
  if (cfg->HTTP.SessionKey.empty()) {
    log::Warning(
        "HTTP Session Key (http.session_key) in config.yml is empty: session cookies are signed "
        "with an empty key.");
  }

  auto access = StatusAccessOf(servers->Status);
  if (!access) {
    Fatal("Could not read servers.yml file", access.error());
    return std::nullopt;
  }

  // Before anything is changed: an instance of an earlier start that still runs in its folder
  // would have its configuration rewritten under it, and its program could not be replaced.
  for (int64_t i = 0; i < servers->Servers; ++i) {
    const std::string folder = "servers/" + provision::InstanceDirName(i);
    if (auto free = core::CheckNoInstanceRunsIn(pathutil::PathFromUtf8(folder), folder); !free) {
      Fatal("An instance from an earlier start is still running", free.error());
      return std::nullopt;
    }
  }

  Provisioned out{*std::move(cfg),
                  *std::move(access),
                  {},
                  {},
                  servers->Restart,
                  servers->Notify,
                  servers->Front,
                  servers->Health,
                  servers->Log,
                  servers->Schedule};
  // The game ports that existing stores hold are not handed out to the stores seeded now.
  provision::ReserveStoredPorts(servers->Servers, out.cfg, ports);
  auto shared = provision::SharedGameFolder(out.cfg);
  if (!shared) {
    Fatal("Could not create assetto corsa multiserver instance", shared.error());
    return std::nullopt;
  }
  out.install_path = *std::move(shared);
  for (int64_t i = 0; i < servers->Servers; ++i) {
    int64_t override = -1;
    if (static_cast<size_t>(i) < servers->MaxClientsOverride.size()) {
      override = servers->MaxClientsOverride[static_cast<size_t>(i)];
    }
    auto dir =
        provision::createServerInstance(i, override, out.cfg, out.install_path, groups, ports);
    if (!dir) {
      Fatal("Could not create assetto corsa multiserver instance", dir.error());
      return std::nullopt;
    }
    out.dirs.push_back(*std::move(dir));
  }
  return out;
}

}  // namespace

int Fatal(std::string_view message, const Error& error) {
  log::Fatal(message, {{"error", error.message()}});
  // A service has no console: the event log keeps the reason as well as the log file.
  platform::ReportServiceFailure(std::string(message) + ": " + error.message());
  // Started by a double-click, the console window would close with the reason in it.
  platform::HoldConsoleWindowBeforeExit();
  return 1;
}

net::awaitable<std::optional<int>> RunSupervisor(Supervisor& supervisor, StartupExecutors executors,
                                                 ThreadPlan threads) {
  log::Info("Starting multiserver", {{"version", MSUP_VERSION}});
  supervisor.provisioning = true;
  std::optional<Provisioned> provisioned = co_await net::co_spawn(
      executors.blocking,
      [groups = store::GroupsWatch{executors.io, supervisor.groups},
       &ports = supervisor.ports]() -> net::awaitable<std::optional<Provisioned>> {
        co_return ReadAndProvision(groups, ports);
      },
      net::use_awaitable);
  supervisor.provisioning = false;
  // Each step that waited checks whether the supervisor has begun shutting down meanwhile: an
  // instance stopped by the shutdown fails to start, which is no fatal error then.
  if (supervisor.stopping) co_return std::nullopt;
  if (!provisioned) co_return 1;  // the fatal line is logged
  const config::Configuration& cfg = provisioned->cfg;
  supervisor.install_path = std::move(provisioned->install_path);

  core::SupervisionHook on_event;
  if (!provisioned->notify.empty()) {
    std::vector<notify::WebhookSpec> hooks;
    for (const auto& entry : provisioned->notify) hooks.push_back({entry.URL, entry.Events});
    notify::NotifierOptions notify_options;
    // For tests only: trust this PEM file instead of the system's roots.
    if (const char* ca = std::getenv(kTestWebhookCaVariable)) notify_options.ca_file = ca;
    auto notifier = notify::Notifier::Start(executors.io, hooks, std::move(notify_options));
    if (!notifier) co_return Fatal("Could not set up notifications", notifier.error());
    supervisor.notifier = *std::move(notifier);
    log::Info("Sending notifications", {{"webhooks", std::to_string(hooks.size())}});
    on_event = [notifier = supervisor.notifier.get()](const core::SupervisionEvent& event) {
      notifier->Post(event);
    };
  }
  const core::RestartSettings restart{provisioned->restart.Backoff, provisioned->restart.MaxDelay};
  if (provisioned->log.Instances) {
    supervisor.output_writer = std::make_unique<core::OutputWriter>(
        logs::Rotation{provisioned->log.MaxSize, provisioned->log.Keep}, executors.io,
        executors.blocking);
  }
  std::vector<std::filesystem::path> folders;
  for (const provision::InstanceDir& dir : provisioned->dirs) folders.push_back(dir.folder);
  for (provision::InstanceDir& dir : provisioned->dirs) {
    std::shared_ptr<core::InstanceOutput> output;
    if (supervisor.output_writer) {
      output = supervisor.output_writer->ForInstance(dir.index, dir.folder / "logs" / "output.log");
    }
    auto server = core::NewServer(executors.io,
                                  {.number = dir.index,
                                   .folder = std::move(dir.folder),
                                   .proxy_address = std::move(dir.proxy_address),
                                   .max_clients_override = dir.max_clients_override,
                                   .restart = restart,
                                   .on_event = on_event,
                                   .shutting_down = &supervisor.stopping,
                                   .game_ports = dir.game_ports,
                                   .output = std::move(output)},
                                  supervisor.server_names);
    if (!server)
      co_return Fatal("Could not create assetto corsa multiserver instance", server.error());
    supervisor.instances.push_back(std::move(*server));
  }

  if (provisioned->health.Interval) {
    core::MonitorSettings monitor{std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      *provisioned->health.Interval),
                                  provisioned->health.RestartAfter};
    supervisor.monitor =
        std::make_unique<core::HealthMonitor>(executors.io, monitor, supervisor.instances.size());
    log::Info("Monitoring the instances' health",
              {{"interval", config::FormatDuration(*provisioned->health.Interval)},
               {"restart_after", std::to_string(monitor.restart_after)}});
  }
  for (const auto& server : supervisor.instances) {
    auto started = co_await server->Start();
    if (supervisor.stopping) co_return std::nullopt;
    if (!started)
      co_return Fatal("Could not start assetto corsa multiserver instance", started.error());
    // Each instance is monitored from the moment its start-up health wait ends.
    if (supervisor.monitor) supervisor.monitor->Watch(*server);
  }
  supervisor.maintenance = std::make_unique<maintenance::Maintenance>(
      executors.io, executors.blocking, supervisor.instances,
      MaintenanceSettingsOf(provisioned->schedule, cfg, supervisor.install_path, std::move(folders),
                            on_event));

  log::Info("Starting HTTP server", {{"address", cfg.HTTP.Hostname}});
  front::FrontOptions options;
  options.hostname = cfg.HTTP.Hostname;
  options.session_key = cfg.HTTP.SessionKey;
  options.tls = cfg.HTTP.TLS.Enabled;
  options.cert_path = cfg.HTTP.TLS.CertPath;
  options.key_path = cfg.HTTP.TLS.KeyPath;
  options.event_loops = threads.front_loops;
  options.page_threads = threads.page_threads;
  options.status_access = std::move(provisioned->status_access);
  ApplyFrontSection(provisioned->front, options);
  options.on_serving = [&supervisor] {
    if (auto told = supervisor.service.Notify("READY=1"); !told) {
      log::Warning("Could not tell the service manager that the front serves",
                   {{"error", told.error().message()}});
    }
  };
  options.switcher_from_monitor = supervisor.monitor != nullptr;
  options.control = supervisor.maintenance.get();
  auto front =
      front::Front::Listen(executors.io, supervisor.instances, supervisor.server_names, options);
  if (!front) {
    supervisor.StopAll();
    co_return Fatal("Could not start HTTP server", front.error());
  }
  platform::ReportServiceRunning();
  supervisor.maintenance->Begin();
  Error served = co_await (*front)->Serve();
  if (supervisor.stopping) co_return std::nullopt;
  supervisor.StopAll();
  co_return Fatal(options.tls ? "Could not start TLS server" : "Could not start server", served);
}

}  // namespace msup::app
