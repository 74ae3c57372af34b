#include "provision/install.h"

#include <filesystem>

#include "fs/fs.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "provision/stock_data.h"
#include "util/log.h"
#include "util/path.h"

namespace msup::provision {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSteamAppID = "302550";
constexpr const char* kSteamCMDNotFound = "rdsk: steamcmd was not found in $PATH";

// The folders of a skeleton installation, in creation order.
const char* const kBareBonesFolders[] = {
    "system/data",     "cfg",    "results", "content/cars", "content/tracks",
    "content/weather", "setups", "logs",    "manager",
};

// Runs SteamCMD's installation of the dedicated server into `root` and waits for it. The login
// goes in a script that only this user can read, never on the command line, where every local
// user could read the password; the script is removed as soon as SteamCMD has ended, whatever
// the outcome. Errors name the program and the exit status, never the arguments.
Result<> runSteamCMD(const std::string& program, const fs::path& root, const std::string& username,
                     const std::string& password) {
  auto login = platform::PrivateFile::Create(SteamCMDLoginScript(username, password));
  if (!login) return login.error();
  platform::SpawnOptions options;
  options.program = program;
  options.args = SteamCMDArguments(root, login->path(), /*validate=*/false);
  return platform::RunAndWait(options);
}

}  // namespace

Error ErrSteamCMDNotFound() { return Error::Format("{}", kSteamCMDNotFound); }

Result<std::string> FindSteamCMD() {
  if (platform::LookPath("steamcmd.sh")) return std::string("steamcmd.sh");
  if (platform::LookPath("steamcmd")) {
    log::Info(
        "WARNING using steamcmd instead of steamcmd.sh. You must have run steamcmd before using "
        "this tool or Assetto Corsa Server will not install correctly.");
    return std::string("steamcmd");
  }
  return ErrSteamCMDNotFound();
}

std::string SteamCMDLoginScript(const std::string& username, const std::string& password) {
  return "login " + username + " " + password + "\n";
}

std::vector<std::string> SteamCMDArguments(const fs::path& root, const fs::path& login_script,
                                           bool validate) {
  return {
      "+@sSteamCmdForcePlatformType windows",
      "+runscript " + pathutil::Utf8FromPath(login_script),
      "+force_install_dir " + pathutil::Utf8FromPath(root),
      fmt::format("+app_update {}{}", kSteamAppID, validate ? " validate" : ""),
      "+quit",
  };
}

Result<> MakeStockSkinFolders(const fs::path& root) {
  // The rows use "/", which is this platform's separator already.
  for (std::string_view row : stockSkinFolders()) {
    auto made = fsutil::MkdirAll(root / row, 0755);
    if (!made) return made;
  }
  return Ok();
}

// Recognises the error by its whole message, so it must arrive here without added context.
bool IsSteamCMDNotFound(const Error& error) { return error.message() == kSteamCMDNotFound; }

bool IsAssettoInstalled(const fs::path& root) {
  return platform::Stat(root / "system").has_value();
}

Result<> InstallAssettoCorsaServerWithSteamCMD(const fs::path& root, const std::string& username,
                                               const std::string& password, bool force) {
  const fs::path system = root / "system";
  auto examined = platform::Stat(system);
  bool installed = examined.has_value();
  if (!installed && !examined.error().IsNotFound()) return examined.error();
  if (installed && !force) return Ok();

  log::Info(fmt::format("Attempting to install the Assetto Corsa Server (steamid: {}) to {}",
                        kSteamAppID, pathutil::Utf8FromPath(root)));
  auto program = FindSteamCMD();
  if (!program) return program.error();
  auto ran = runSteamCMD(*program, root, username, password);
  if (!ran) return ran;
  return MakeStockSkinFolders(root);
}

Result<> InstallBareBonesAssettoCorsaServer(const fs::path& root) {
  if (IsAssettoInstalled(root)) return Ok();
  for (const char* folder : kBareBonesFolders) {
    auto made = fsutil::MkdirAll(root / folder, 0755);
    if (!made) return made;
  }
  auto surfaces =
      platform::WriteFile(root / "system/data/surfaces.ini", defaultSurfacesIni(), 0666);
  if (!surfaces) return surfaces;
  auto skins = MakeStockSkinFolders(root);
  if (!skins) return skins;
  return platform::WriteFile(root / "manager/ks_tyres.ini", defaultTyresIni(), 0666);
}

}  // namespace msup::provision
