#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/folder.h"

namespace msup::platform {
namespace {

// The kind of an entry from its directory record, examined itself when the file system does
// not record kinds.
FileKind KindOf(const std::filesystem::path& folder, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return FileKind::kFile;
    case DT_DIR:
      return FileKind::kFolder;
    case DT_LNK:
      return FileKind::kLink;
    case DT_UNKNOWN:
      break;
    default:
      return FileKind::kOther;
  }
  auto info = Lstat(folder / entry.d_name);
  return info ? info->kind : FileKind::kOther;
}

}  // namespace

Result<> MakeFolder(const std::filesystem::path& path, FileMode mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Error::FromErrno(errno, "mkdir " + path.string());
  }
  return Ok();
}

Result<> RemoveEmptyFolder(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return Error::FromErrno(errno, "rmdir " + path.string());
  return Ok();
}

Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Error::FromErrno(errno, "open " + path.string());
  std::vector<FolderEntry> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), KindOf(path, *entry)});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace msup::platform
