#include "provision/instance_dir.h"

#include <chrono>
#include <filesystem>

#include "config/duration.h"
#include "fs/fs.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "ports/ports.h"
#include "provision/game_folder.h"
#include "store/seeding.h"
#include "util/instance_program.h"
#include "util/log.h"
#include "util/path.h"

namespace msup::provision {
namespace fs = std::filesystem;

std::string InstanceDirName(int64_t number) { return fmt::format("SERVER_{:02d}", number); }

namespace {

// The store fields of every instance's configuration.
void SetStore(config::Configuration& derived) {
  derived.Store.Type = "json";
  derived.Store.Path = "store.json";
  derived.Store.SharedPath = "../../shared_store.json";
}

}  // namespace

Result<config::Configuration> modifyConfigForServer(const config::Configuration& cfg,
                                                    portutil::PortAllocator& ports) {
  config::Configuration derived = cfg;
  SetStore(derived);
  auto port = ports.PickFreeTCPPort();
  if (!port) return port.error();
  derived.HTTP.Hostname = fmt::format("127.0.0.1:{}", *port);
  derived.HTTP.TLS.Enabled = false;
  derived.Steam.InstallPath = "assetto";
  derived.Server.DisableWindowsBrowserOpen = true;
  derived.Server.ScanContentFolderForChanges = true;
  return derived;
}

void ReserveStoredPorts(int64_t count, const config::Configuration& cfg,
                        portutil::PortAllocator& ports) {
  config::Configuration derived = cfg;
  SetStore(derived);
  for (int64_t index = 0; index < count; ++index) {
    const fs::path dir = fs::path("servers") / InstanceDirName(index);
    // A store that is not there yet is seeded later, from ports handed out then.
    if (!platform::Stat(dir / pathutil::PathFromUtf8(derived.Store.Path))) continue;
    auto held = store::ReadGamePorts(pathutil::Utf8FromPath(dir), derived);
    if (!held) continue;
    ports.ReserveTCP(static_cast<int>(held->http));
    ports.ReserveTCP(static_cast<int>(held->tcp));
    ports.ReserveUDP(static_cast<int>(held->udp));
  }
}

Result<> writeServerConfig(const fs::path& dir, const config::Configuration& cfg) {
  fs::path file = dir / "config.yml";
  std::string yaml = config::EncodeConfiguration(cfg);
  return platform::WriteFile(file, yaml, 0666);
}

Result<> copyRacedeskExecutableToServerDirectory(const fs::path& dir) {
  fs::path dst = dir / kInstanceProgram;
  auto copied = fsutil::CopyFileBytes(kInstanceProgram, dst);
  if (!copied) return copied;
  return platform::SetPermissions(dst, 0755);
}

Result<InstanceDir> createServerInstance(int64_t index, int64_t max_clients_override,
                                         const config::Configuration& cfg,
                                         const fs::path& shared_game_folder,
                                         const store::GroupsWatch& groups,
                                         portutil::PortAllocator& ports) {
  fs::path dir = fs::path("servers") / InstanceDirName(index);
  log::Info(fmt::format("Creating/Updating server {} at: {}", index, pathutil::Utf8FromPath(dir)));
  auto started = std::chrono::steady_clock::now();

  auto made = fsutil::MkdirAll(dir, 0755);
  if (!made) return made.error();
  auto derived = modifyConfigForServer(cfg, ports);
  if (!derived) return derived.error();
  auto written = writeServerConfig(dir, *derived);
  if (!written) return written.error();
  auto copied = copyRacedeskExecutableToServerDirectory(dir);
  if (!copied) return copied.error();
  // The supervisor's own record: it names the shared game-server folder and carries the Steam
  // credentials for a possible installation.
  auto game_folder = setupAssettoFolderForServer(cfg, shared_game_folder, dir / "assetto");
  if (!game_folder) return game_folder.error();
  auto seeded =
      store::setupRacedeskStore(pathutil::Utf8FromPath(dir), *derived, index, groups, ports);
  if (!seeded) return seeded.error();
  // Only shown on the status page: a store that cannot be read leaves them unknown.
  auto game_ports = store::ReadGamePorts(pathutil::Utf8FromPath(dir), *derived);

  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  log::Info(fmt::format("Server {} setup complete. Took {}", index, config::FormatDuration(took)));
  std::error_code ec;
  fs::path folder = fs::absolute(dir, ec);
  if (ec) return Error::FromCode(ec, "abs");
  return InstanceDir{index, std::move(folder), "http://" + derived->HTTP.Hostname,
                     max_clients_override, game_ports ? *game_ports : portutil::GamePorts{}};
}

}  // namespace msup::provision
