#pragma once
// Each instance's game-server folder (servers/SERVER_NN/assetto): private folders, directory
// links into the one shared game-server folder, and private copies of some shared folders.

#include <filesystem>

#include "config/configuration.h"
#include "util/error.h"

namespace msup::provision {

// The shared game-server folder named by cfg.Steam.InstallPath, made absolute against the
// working directory (the empty path names the working directory itself), without a trailing
// separator.
Result<std::filesystem::path> SharedGameFolder(const config::Configuration& cfg);

// Prepares `instance_folder` from the shared game-server folder `shared` (SharedGameFolder).
// When the shared folder has no `system` yet, installs it first (SteamCMD with cfg.Steam's
// credentials, else a skeleton, with a warning). Then: creates cfg, results, logs, logs/error,
// logs/session; removes and remakes the links content, setups, manager; copies system over; copies
// stracker, kissmyrank and realpenalty once. `cfg` is the supervisor's own record. Returns the
// first error; a non-empty real folder where a link must go is such an error. Blocks the calling
// thread.
Result<> setupAssettoFolderForServer(const config::Configuration& cfg,
                                     const std::filesystem::path& shared,
                                     const std::filesystem::path& instance_folder);

// What setupAssettoFolderForServer does once the shared folder is installed: the private
// folders, the links (or their copies) made again, `system` copied over, the plugin folders
// copied where the instance has none. After an update of the shared folder, this renews what
// each instance has of it. Returns the first error. Blocks the calling thread.
Result<> RefreshInstanceGameFolder(const std::filesystem::path& shared,
                                   const std::filesystem::path& instance_folder);

}  // namespace msup::provision
