#pragma once
// Seeding of a newly provisioned instance's private store.

#include <cstdint>
#include <string>

#include "config/configuration.h"
#include "ports/ports.h"
#include "store/groups_watcher.h"
#include "util/error.h"

namespace msup::store {

// How many instance stores the game-port range can seed: each takes two TCP ports of the range
// (and one UDP port, from a range of its own).
int64_t SeedableStores();

// Gives the instance in `instance_folder` (servers/SERVER_NN) a private store with its display
// name and three free game ports (from `ports`), and the latest schema version when the shared
// store already exists. An existing store is left alone. `cfg` is the instance's own configuration.
// A new store's shared groups folder is watched as `groups` says (WatchGroups); the watch outlives
// the call.
Result<> setupRacedeskStore(const std::string& instance_folder, const config::Configuration& cfg,
                            int64_t index, const GroupsWatch& groups,
                            portutil::PortAllocator& ports);

// The game server's ports as the store of the instance in `instance_folder` holds them (the
// instance may have changed them since they were seeded). `cfg` is the instance's configuration.
// Writes nothing: a store without server_options.json gives that read's error.
Result<portutil::GamePorts> ReadGamePorts(const std::string& instance_folder,
                                          const config::Configuration& cfg);

}  // namespace msup::store
