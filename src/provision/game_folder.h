#pragma once
// Each instance's game-server folder (servers/SERVER_NN/assetto): private folders, directory
// links into the one shared game-server folder, and private copies of some shared folders.

#include <filesystem>

#include "config/configuration.h"
#include "util/error.h"

namespace msup::provision {

// Prepares `instance_folder` from the shared game-server folder named by cfg.Steam.InstallPath
// (relative paths resolve against the working directory). When the shared folder has no
// `system` yet, installs it first (SteamCMD with cfg.Steam's credentials, else a skeleton, with
// a warning). Then: creates cfg, results, logs, logs/error, logs/session; removes and remakes
// the links content, setups, manager; copies system over; copies stracker, kissmyrank and
// realpenalty once. `cfg` is the supervisor's own record. Returns the first error; a non-empty
// real folder where a link must go is such an error. Runs on the start-up thread.
Result<> setupAssettoFolderForServer(const config::Configuration& cfg,
                                     const std::filesystem::path& instance_folder);

}  // namespace msup::provision
