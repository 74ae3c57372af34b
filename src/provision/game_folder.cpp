#include "provision/game_folder.h"

#include <string>
#include <vector>

#include "fs/fs.h"
#include "platform/dir_link.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/folder.h"
#include "provision/install.h"
#include "util/log.h"
#include "util/path.h"

namespace msup::provision {
namespace fs = std::filesystem;
namespace {

// Private to each instance; created when missing. Parents come before their children.
const std::vector<fs::path> instanceFolders = {
    "cfg", "results", "logs", fs::path("logs") / "error", fs::path("logs") / "session",
};

// Links into the shared folder, remade on every start.
const char* const linkedFolders[] = {"content", "setups", "manager"};

// Plugin folders, copied into an instance once so that each instance configures its own.
const char* const pluginFolders[] = {"stracker", "kissmyrank", "realpenalty"};

enum class Presence { kPresent, kMissing };

// Examines `path` (following links) and tells whether it exists; other failures are errors.
Result<Presence> examine(const fs::path& path) {
  auto examined = platform::Stat(path);
  if (examined) return Presence::kPresent;
  if (examined.error().IsNotFound()) return Presence::kMissing;
  return examined.error();
}

Result<> installSharedFolder(const config::Configuration& cfg, const fs::path& shared) {
  auto installed = InstallAssettoCorsaServerWithSteamCMD(shared, cfg.Steam.Username,
                                                         cfg.Steam.Password, /*force=*/false);
  if (installed) return Ok();
  // The SteamCMD failure itself is expected on machines without it and stays unlogged.
  log::Warning(
      "Could not find or install Assetto Corsa Server using SteamCMD. Creating barebones "
      "install.");
  return InstallBareBonesAssettoCorsaServer(shared);
}

// Marks a folder copied in place of a link (where the file system cannot hold links), so that
// the next start replaces it as it replaces a link.
constexpr const char* kCopyMarker = ".copied-from-shared-folder";

// Where links cannot be made, the instance gets a copy of the shared folder, renewed on every
// start like a link (changes made through it do not reach the shared folder).
Result<> copyInsteadOfLink(const fs::path& target, const fs::path& link, const Error& why) {
  log::Warning("Could not link the folder into the shared folder; copying it instead",
               {{"link", pathutil::Utf8FromPath(link)},
                {"target", pathutil::Utf8FromPath(target)},
                {"error", why.message()}});
  auto copied =
      platform::Stat(target) ? fsutil::CopyFolder(target, link) : fsutil::MkdirAll(link, 0755);
  if (!copied) return copied;
  return platform::WriteFile(link / kCopyMarker, "", 0644);
}

Result<> relink(const fs::path& target, const fs::path& link) {
  if (platform::Lstat(link / kCopyMarker)) {
    auto removed = fsutil::RemoveTree(link);
    if (!removed) return removed;
  }
  // Removes a link from an earlier start (also one whose target is gone), a file or an empty
  // folder; a real folder with content stays, and the link below then fails on it.
  // What cannot be removed makes the link fail below.
  if (auto entry = platform::Lstat(link); entry && entry->kind == platform::FileKind::kFolder) {
    (void)platform::RemoveEmptyFolder(link);
  } else if (entry) {
    (void)platform::RemoveFile(link);
  }
  auto linked = platform::MakeDirLink(target, link);
  if (linked) return linked;
  if (linked.error().code() == std::errc::function_not_supported) {
    return copyInsteadOfLink(target, link, linked.error());
  }
  if (auto entry = platform::Lstat(link); entry && entry->kind == platform::FileKind::kFolder) {
    return Error::FromCode(
        linked.error().code(),
        fmt::format("cannot link {} to {}: a folder with content is in the way",
                    pathutil::Utf8FromPath(link), pathutil::Utf8FromPath(target)));
  }
  return linked;
}

}  // namespace

Result<fs::path> SharedGameFolder(const config::Configuration& cfg) {
  std::error_code ec;
  fs::path shared = cfg.Steam.InstallPath.empty()
                        ? fs::current_path(ec)
                        : fs::absolute(pathutil::PathFromUtf8(cfg.Steam.InstallPath), ec);
  if (ec) return Error::FromCode(ec, "abs " + cfg.Steam.InstallPath);
  shared = shared.lexically_normal();
  if (!shared.has_filename() && shared.has_relative_path()) shared = shared.parent_path();
  return shared;
}

Result<> setupAssettoFolderForServer(const config::Configuration& cfg, const fs::path& shared,
                                     const fs::path& instance_folder) {
  auto system = examine(shared / "system");
  if (!system) return system.error();
  if (*system == Presence::kMissing) {
    auto installed = installSharedFolder(cfg, shared);
    if (!installed) return installed;
  }
  return RefreshInstanceGameFolder(shared, instance_folder);
}

Result<> RefreshInstanceGameFolder(const fs::path& shared, const fs::path& instance_folder) {
  for (const fs::path& row : instanceFolders) {
    auto made = fsutil::MkdirAll(instance_folder / row, 0755);
    if (!made) return made;
  }

  for (const char* row : linkedFolders) {
    auto linked = relink(shared / row, instance_folder / row);
    if (!linked) return linked;
  }

  auto copied = fsutil::CopyFolder(shared / "system", instance_folder / "system");
  if (!copied) return copied;

  for (const char* row : pluginFolders) {
    fs::path src = shared / row;
    fs::path dst = instance_folder / row;
    auto source = examine(src);
    if (!source) return source.error();
    if (*source == Presence::kMissing) continue;
    auto destination = examine(dst);
    if (!destination) return destination.error();
    if (*destination == Presence::kPresent) {
      log::Info(fmt::format("{} path already exists ({}). Will not overwrite.", row,
                            pathutil::Utf8FromPath(dst)));
      continue;
    }
    auto plugin = fsutil::CopyFolder(src, dst);
    if (!plugin) return plugin;
  }
  return Ok();
}

}  // namespace msup::provision
