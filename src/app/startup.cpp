#include "app/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "config/configuration.h"
#include "config/servers_file.h"
#include "front/front.h"
#include "provision/game_folder.h"
#include "provision/instance_dir.h"
#include "util/log.h"

namespace msup::app {

namespace net = boost::asio;

namespace {

// What the blocking part of start-up hands back to the sequence.
struct Provisioned {
  config::Configuration cfg;
  std::filesystem::path install_path;
  std::vector<provision::InstanceDir> dirs;
};

// Reads both configuration files and provisions every instance folder, in list order. Blocks the
// calling thread. A failure is logged as fatal and gives nullopt (no instance runs yet).
std::optional<Provisioned> ReadAndProvision(const store::GroupsWatch& groups,
                                            portutil::PortAllocator& ports) {
  auto servers = config::readConfig("./servers.yml");
  if (!servers) {
    Fatal("Could not read servers.yml file", servers.error());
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

  Provisioned out{*std::move(cfg), {}, {}};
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
  return 1;
}

net::awaitable<std::optional<int>> RunSupervisor(Supervisor& supervisor,
                                                 StartupExecutors executors) {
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
  supervisor.sessions = config::createSessionStore(cfg.HTTP);

  for (provision::InstanceDir& dir : provisioned->dirs) {
    auto server = core::NewServer(executors.io,
                                  {dir.index, std::move(dir.folder), std::move(dir.proxy_address),
                                   dir.max_clients_override, &supervisor.stopping},
                                  supervisor.server_names);
    if (!server)
      co_return Fatal("Could not create assetto corsa multiserver instance", server.error());
    supervisor.instances.push_back(std::move(*server));
  }

  for (const auto& server : supervisor.instances) {
    auto started = co_await server->Start();
    if (supervisor.stopping) co_return std::nullopt;
    if (!started)
      co_return Fatal("Could not start assetto corsa multiserver instance", started.error());
  }

  log::Info("Starting HTTP server", {{"address", cfg.HTTP.Hostname}});
  front::FrontOptions options;
  options.hostname = cfg.HTTP.Hostname;
  options.session_key = cfg.HTTP.SessionKey;
  options.tls = cfg.HTTP.TLS.Enabled;
  options.cert_path = cfg.HTTP.TLS.CertPath;
  options.key_path = cfg.HTTP.TLS.KeyPath;
  auto front =
      front::Front::Listen(executors.io, supervisor.instances, supervisor.server_names, options);
  if (!front) {
    supervisor.StopAll();
    co_return Fatal("Could not start HTTP server", front.error());
  }
  Error served = co_await (*front)->Serve();
  if (supervisor.stopping) co_return std::nullopt;
  supervisor.StopAll();
  co_return Fatal(options.tls ? "Could not start TLS server" : "Could not start server", served);
}

}  // namespace msup::app
