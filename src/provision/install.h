#pragma once
// Installation of the Assetto Corsa dedicated server (Steam app 302550) into one process-wide
// game-server folder, with SteamCMD or as a skeleton of stock files. Runs on the start-up thread.

#include <string>

#include "util/error.h"

namespace msup::provision {

// The game-server folder the operations below work on; initially "assetto" (relative to the
// working directory). Game-folder sharing sets it to the shared folder's absolute path before
// it installs. Safe for concurrent use.
std::string AssettoInstallPath();
void SetAssettoInstallPath(std::string path);

// "rdsk: steamcmd was not found in $PATH".
Error ErrSteamCMDNotFound();
bool IsSteamCMDNotFound(const Error& error);

// True exactly when <AssettoInstallPath>/system can be examined (file or folder alike).
bool IsAssettoInstalled();

// Installs or updates the dedicated server into AssettoInstallPath with "steamcmd.sh" (or
// "steamcmd") found on PATH, then creates the stock skin folders. Does nothing when `force` is
// false and <AssettoInstallPath>/system exists. The password reaches only SteamCMD's login
// argument and is never logged. Fails with ErrSteamCMDNotFound (nothing started), with the
// program's start failure or its exit status, or with the first folder that cannot be made.
Result<> InstallAssettoCorsaServerWithSteamCMD(const std::string& username,
                                               const std::string& password, bool force);

// Lays out a skeleton installation in AssettoInstallPath unless IsAssettoInstalled(): the nine
// standard folders, system/data/surfaces.ini, the stock skin folders and manager/ks_tyres.ini.
// Returns the first failure; nothing made before it is removed.
Result<> InstallBareBonesAssettoCorsaServer();

}  // namespace msup::provision
