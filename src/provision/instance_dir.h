#pragma once
// Provisioning of one instance directory, servers/SERVER_NN.

#include <cstdint>
#include <filesystem>
#include <string>

#include "config/configuration.h"
#include "ports/ports.h"
#include "store/groups_watcher.h"
#include "store/seeding.h"
#include "util/error.h"

namespace msup::provision {

// "SERVER_%02d" of the number: the name of the instance's folder below servers/.
std::string InstanceDirName(int64_t number);

// What start-up needs to create the instance's Server record (NewServer).
struct InstanceDir {
  int64_t index = 0;
  std::filesystem::path folder;  // absolute: the instance's working folder
  std::string proxy_address;     // "http://127.0.0.1:PORT"
  int64_t max_clients_override = -1;
  portutil::GamePorts
      game_ports;  // as the instance's store holds them; 0 where it could not be read
};

// Creates or refreshes servers/SERVER_NN for instance `index`: derived config.yml, a fresh copy
// of racedesk.exe, the game-server folder prepared from `shared_game_folder` (SharedGameFolder)
// and the seeded store, whose shared groups folder is then watched as `groups` says; its game ports
// come from `ports`. Returns the first error met. Blocks the calling thread.
Result<InstanceDir> createServerInstance(int64_t index, int64_t max_clients_override,
                                         const config::Configuration& cfg,
                                         const std::filesystem::path& shared_game_folder,
                                         const store::GroupsWatch& groups,
                                         portutil::PortAllocator& ports);

// The instance's configuration derived from the supervisor's (a fresh HTTP port from `ports`,
// which records it, among others).
Result<config::Configuration> modifyConfigForServer(const config::Configuration& cfg,
                                                    portutil::PortAllocator& ports);

// Records in `ports` the game ports that the stores of instances 0 .. count-1 hold from earlier
// starts (stores that do not exist yet hold none), so that the stores seeded in this run get
// other ones. Blocks the calling thread; a store that cannot be read is passed over.
void ReserveStoredPorts(int64_t count, const config::Configuration& cfg,
                        portutil::PortAllocator& ports);

// Writes `cfg` as YAML to config.yml in `dir` (created or truncated, 0666).
Result<> writeServerConfig(const std::filesystem::path& dir, const config::Configuration& cfg);

// Copies racedesk.exe of the working directory into `dir` and makes the copy 0755.
Result<> copyRacedeskExecutableToServerDirectory(const std::filesystem::path& dir);

}  // namespace msup::provision
