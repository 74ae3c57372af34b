#pragma once
// Installation of the Assetto Corsa dedicated server (Steam app 302550) into the shared
// game-server folder, with SteamCMD or as a skeleton of stock files. Blocks the calling thread.

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace msup::provision {

// "rdsk: steamcmd was not found in $PATH".
Error ErrSteamCMDNotFound();
bool IsSteamCMDNotFound(const Error& error);

// True exactly when <root>/system can be examined (file or folder alike).
bool IsAssettoInstalled(const std::filesystem::path& root);

// Installs or updates the dedicated server into `root` with "steamcmd.sh" (or
// "steamcmd") found on PATH, then creates the stock skin folders. Does nothing when `force` is
// false and <root>/system exists. The login reaches SteamCMD in a script file that only this
// user can read (platform::PrivateFile, passed with +runscript, removed once SteamCMD has
// ended); the password is never on a command line and never logged. Fails with ErrSteamCMDNotFound
// (nothing started), with the program's start failure or its exit status, or with the first folder
// that cannot be made.
Result<> InstallAssettoCorsaServerWithSteamCMD(const std::filesystem::path& root,
                                               const std::string& username,
                                               const std::string& password, bool force);

// The SteamCMD program to run, found on PATH: "steamcmd.sh", else "steamcmd" (logging a warning
// that it must have run before), else ErrSteamCMDNotFound.
Result<std::string> FindSteamCMD();

// The text of SteamCMD's login script: "login <username> <password>".
std::string SteamCMDLoginScript(const std::string& username, const std::string& password);

// SteamCMD's arguments that install the dedicated server into `root`, logging in with the
// script `login_script` (+runscript); with `validate`, SteamCMD also checks every file installed
// and fetches again what differs (an update).
std::vector<std::string> SteamCMDArguments(const std::filesystem::path& root,
                                           const std::filesystem::path& login_script,
                                           bool validate);

// Creates the stock skin folders below <root>/content/cars (existing ones are accepted).
Result<> MakeStockSkinFolders(const std::filesystem::path& root);

// Lays out a skeleton installation in `root` unless IsAssettoInstalled(root): the nine
// standard folders, system/data/surfaces.ini, the stock skin folders and manager/ks_tyres.ini.
// Returns the first failure; nothing made before it is removed.
Result<> InstallBareBonesAssettoCorsaServer(const std::filesystem::path& root);

}  // namespace msup::provision
