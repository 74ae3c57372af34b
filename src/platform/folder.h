#pragma once
// Creating one folder with given permission bits, removing an empty one, and listing a folder's
// entries. Errors are "mkdir <path>: <reason>", "rmdir <path>: <reason>" and
// "open <path>: <reason>" with the system's text for the reason;
// the error's code compares equal to the matching std::errc (file_exists,
// no_such_file_or_directory, not_a_directory...).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_info.h"
#include "platform/file_mode.h"
#include "util/error.h"
#include "util/path.h"

namespace msup::platform {

// Creates the folder `path` with `mode`; its parent must exist. Any existing entry at `path`
// fails the call with std::errc::file_exists, a folder included.
Result<> MakeFolder(const std::filesystem::path& path, FileMode mode);
template <pathutil::Text T>
Result<> MakeFolder(T&&, FileMode) = delete;

// Removes the empty folder `path`. A folder with entries fails with
// std::errc::directory_not_empty; a file fails (std::errc::not_a_directory). On Windows a junction
// (or a link to a folder) is removed too, also when its target is gone; its target stays.
Result<> RemoveEmptyFolder(const std::filesystem::path& path);
template <pathutil::Text T>
Result<> RemoveEmptyFolder(T&&) = delete;

struct FolderEntry {
  std::string name;  // the entry's own name, without the folder
  // The kind of the entry itself (a link is kLink, not what it points to); kOther when it
  // cannot be told.
  FileKind kind = FileKind::kOther;
};

// The entries of the folder `path`, without "." and "..", sorted by name (byte order of the
// UTF-8 names). Links inside are not followed. An entry that vanishes while the folder is read
// may be left out.
Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& path);
template <pathutil::Text T>
Result<std::vector<FolderEntry>> ListFolder(T&&) = delete;

}  // namespace msup::platform
