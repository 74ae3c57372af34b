#include "app/startup.h"

#include <unistd.h>

#include <cstdio>

#include "config/configuration.h"
#include "config/servers_file.h"
#include "front/front.h"
#include "provision/instance_dir.h"
#include "util/log.h"

namespace msup::app {

namespace net = boost::asio;

void Fatal(std::string_view message, const Error& error) {
  log::Fatal(message, {{"error", error.message()}});
  // The log line is written with one write(2) and is on stderr already. _exit leaves the
  // instances running and skips destructors: the io_context is still being run by other
  // threads, and joining them would hang.
  std::fflush(nullptr);
  ::_exit(1);
}

net::awaitable<void> RunSupervisor(net::any_io_executor executor, Instances& instances) {
  auto servers = config::readConfig("./servers.yml");
  if (!servers) Fatal("Could not read servers.yml file", servers.error());
  auto cfg = config::ReadConfig("./config.yml");
  if (!cfg) Fatal("Could not read config.yml file", cfg.error());
  if (cfg->HTTP.SessionKey.empty()) {
    log::Warning(
        "HTTP Session Key (http.session_key) in config.yml is empty: session cookies are signed "
        "with an empty key.");
  }

  for (int64_t i = 0; i < servers->Servers; ++i) {
    int64_t override = -1;
    if (static_cast<size_t>(i) < servers->MaxClientsOverride.size()) {
      override = servers->MaxClientsOverride[static_cast<size_t>(i)];
    }
    auto dir = provision::createServerInstance(i, override, *cfg);
    if (!dir) Fatal("Could not create assetto corsa multiserver instance", dir.error());
    auto server =
        core::NewServer(executor, dir->index, dir->proxy_address, dir->max_clients_override);
    if (!server) Fatal("Could not create assetto corsa multiserver instance", server.error());
    instances.Append(std::move(*server));
  }

  for (size_t i = 0; i < instances.Size(); ++i) {
    auto started = co_await instances.At(i)->Start();
    if (!started) Fatal("Could not start assetto corsa multiserver instance", started.error());
  }

  log::Info("Starting HTTP server", {{"address", cfg->HTTP.Hostname}});
  front::FrontOptions options;
  options.hostname = cfg->HTTP.Hostname;
  options.session_key = cfg->HTTP.SessionKey;
  options.tls = cfg->HTTP.TLS.Enabled;
  options.cert_path = cfg->HTTP.TLS.CertPath;
  options.key_path = cfg->HTTP.TLS.KeyPath;
  auto front = front::Front::Listen(executor, instances.List(), options);
  if (!front) {
    instances.StopAll();
    Fatal("Could not start HTTP server", front.error());
  }
  Error served = co_await (*front)->Serve();
  instances.StopAll();
  Fatal(options.tls ? "Could not start TLS server" : "Could not start server", served);
}

}  // namespace msup::app
