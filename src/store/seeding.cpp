#include "store/seeding.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/file_info.h"
#include "ports/ports.h"
#include "store/json_store.h"
#include "store/migrations.h"
#include "store/paths.h"
#include "util/log.h"
#include "util/path.h"

namespace msup::store {
namespace {

// Game ports are searched from kPortMin up to, but excluding, kPortMax.
constexpr int kPortMin = 9600;
constexpr int kPortMax = 32768;

}  // namespace

int64_t SeedableStores() { return (kPortMax - kPortMin) / 2; }

Result<> setupRacedeskStore(const std::string& instance_folder, const config::Configuration& cfg,
                            int64_t index, const GroupsWatch& groups,
                            portutil::PortAllocator& ports) {
  const std::string store_path = JoinPath({instance_folder, cfg.Store.Path});
  const std::string shared_path = JoinPath({instance_folder, cfg.Store.SharedPath});
  const std::string marker = JoinPath({instance_folder, cfg.Store.SharedPath, "accounts"});

  // Any successful examination counts as an existing store, whatever the path is; any failure
  // counts as absent.
  if (platform::Stat(pathutil::PathFromUtf8(store_path))) {
    log::Info(fmt::format("Store exists at: {}, will not recreate.", store_path));
    return Ok();
  }

  bool shared_store_exists = true;
  if (auto examined = platform::Stat(pathutil::PathFromUtf8(marker)); !examined) {
    if (!examined.error().IsNotFound()) return examined.error();
    shared_store_exists = false;
  }

  auto store = NewJSONStore(store_path, shared_path);
  WatchGroups(store, groups);
  auto options = store->LoadServerOptions();
  if (!options) return options.error();

  options->Name = fmt::format("Server {}", index + 1);
  auto http_port = ports.FreeTCPPortRange(kPortMin, kPortMax);
  if (!http_port) return http_port.error();
  options->HTTPPort = *http_port;
  auto tcp_port = ports.FreeTCPPortRange(kPortMin, kPortMax);
  if (!tcp_port) return tcp_port.error();
  options->TCPPort = *tcp_port;
  auto udp_port = ports.FreeUDPPortRange(kPortMin, kPortMax);
  if (!udp_port) return udp_port.error();
  options->UDPPort = *udp_port;

  if (shared_store_exists) {
    const int latest = LatestSchemaVersion();
    log::Info(fmt::format(
        "Server {} detected that a shared store already exists. Setting migration version to "
        "latest ({})",
        index, latest));
    if (auto set = store->SetMeta("version", latest); !set) return set;
  }
  return store->UpsertServerOptions(*options);
}

Result<portutil::GamePorts> ReadGamePorts(const std::string& instance_folder,
                                          const config::Configuration& cfg) {
  JSONStore store(JoinPath({instance_folder, cfg.Store.Path}),
                  JoinPath({instance_folder, cfg.Store.SharedPath}));
  // Only read: a store that exists is left exactly as it is, even when it lacks the file.
  auto options = store.ReadServerOptions();
  if (!options) return options.error();
  return portutil::GamePorts{options->UDPPort, options->TCPPort, options->HTTPPort};
}

}  // namespace msup::store
