#include "provision/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/process.h"
#include "provision/stock_data.h"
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

// Creates or truncates `file` (0666) and writes `content` in one write.
Result<> writeFile(const fs::path& file, std::string_view content) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::FromErrno(errno, "open " + file.string());
  Result<> result = Ok();
  ssize_t written = ::write(fd, content.data(), content.size());
  if (written < 0) {
    result = Error::FromErrno(errno, "write " + file.string());
  } else if (static_cast<size_t>(written) != content.size()) {
    result = Error::Format("write {}: short write", file.string());
  }
  ::close(fd);
  return result;
}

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
  auto surfaces = writeFile(root / "system/data/surfaces.ini", defaultSurfacesIni());
  if (!surfaces) return surfaces;
  auto skins = makeStockSkinFolders(root);
  if (!skins) return skins;
  return writeFile(root / "manager/ks_tyres.ini", defaultTyresIni());
}

}  // namespace msup::provision
