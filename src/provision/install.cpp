#include "provision/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/process.h"
#include "provision/stock_data.h"
#include "util/file.h"
#include "util/fs/fs.h"
#include "util/log.h"

namespace msup::provision {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSteamAppID = "302550";
constexpr const char* kSteamCMDNotFound = "rdsk: steamcmd was not found in $PATH";

// Written on the start-up thread before anything else reads it; the lock keeps a stray
// concurrent reader safe all the same.
std::mutex install_path_lock;
std::string install_path = "assetto";  // Guarded by install_path_lock.

// The folders of a skeleton installation, in creation order.
const char* const kBareBonesFolders[] = {
    "system/data",     "cfg",    "results", "content/cars", "content/tracks",
    "content/weather", "setups", "logs",    "manager",
};

Result<> makeStockSkinFolders(const fs::path& root) {
  // The rows use "/", which is this platform's separator already.
  for (std::string_view row : stockSkinFolders()) {
    auto made = fsutil::MkdirAll(root / row, 0755);
    if (!made) return made;
  }
  return Ok();
}

}  // namespace

std::string AssettoInstallPath() {
  std::lock_guard lock(install_path_lock);
  return install_path;
}

void SetAssettoInstallPath(std::string path) {
  std::lock_guard lock(install_path_lock);
  install_path = std::move(path);
}

Error ErrSteamCMDNotFound() { return Error::Format("{}", kSteamCMDNotFound); }

bool IsSteamCMDNotFound(const Error& error) { return error.message() == kSteamCMDNotFound; }

bool IsAssettoInstalled() {
  struct stat st {};
  return ::stat((fs::path(AssettoInstallPath()) / "system").c_str(), &st) == 0;
}

Result<> InstallAssettoCorsaServerWithSteamCMD(const std::string& username,
                                               const std::string& password, bool force) {
  const std::string root = AssettoInstallPath();
  const fs::path system = fs::path(root) / "system";
  struct stat st {};
  bool installed = ::stat(system.c_str(), &st) == 0;
  if (!installed && errno != ENOENT) return Error::FromErrno(errno, "stat " + system.string());
  if (installed && !force) return Ok();

  log::Info(fmt::format("Attempting to install the Assetto Corsa Server (steamid: {}) to {}",
                        kSteamAppID, root));
  std::string program;
  if (platform::LookPath("steamcmd.sh")) {
    program = "steamcmd.sh";
  } else if (platform::LookPath("steamcmd")) {
    log::Info(
        "WARNING using steamcmd instead of steamcmd.sh. You must have run steamcmd before using "
        "this tool or Assetto Corsa Server will not install correctly.");
    program = "steamcmd";
  } else {
    return ErrSteamCMDNotFound();
  }

  platform::SpawnOptions options;
  options.program = program;
  // SteamCMD takes the credentials only inside its login argument. Errors from RunAndWait name
  // the program and the exit status, never the arguments.
  options.args = {
      "+@sSteamCmdForcePlatformType windows",
      "+login " + username + " " + password,
      "+force_install_dir " + root,
      fmt::format("+app_update {}", kSteamAppID),
      "+quit",
  };
  auto ran = platform::RunAndWait(options);
  if (!ran) return ran;
  return makeStockSkinFolders(root);
}

Result<> InstallBareBonesAssettoCorsaServer() {
  if (IsAssettoInstalled()) return Ok();
  const fs::path root = AssettoInstallPath();
  for (const char* folder : kBareBonesFolders) {
    auto made = fsutil::MkdirAll(root / folder, 0755);
    if (!made) return made;
  }
  auto surfaces =
      fileutil::WriteFile(root / "system/data/surfaces.ini", defaultSurfacesIni(), 0666);
  if (!surfaces) return surfaces;
  auto skins = makeStockSkinFolders(root);
  if (!skins) return skins;
  return fileutil::WriteFile(root / "manager/ks_tyres.ini", defaultTyresIni(), 0666);
}

}  // namespace msup::provision
