#pragma once
// What the file system says about one path: its kind, permission bits, size and modification
// time. Errors are "stat <path>: <reason>" or "lstat <path>: <reason>" with the system's text
// for the reason; a missing path gives an error whose Error::IsNotFound holds.

#include <cstdint>
#include <filesystem>

#include "platform/file_mode.h"
#include "util/error.h"
#include "util/path.h"

namespace msup::platform {

enum class FileKind {
  kFile,    // a regular file
  kFolder,  // a folder
  kLink,    // a symbolic link, or a junction on Windows (only ever reported by Lstat)
  kOther,   // anything else (device, pipe, socket...)
};

struct FileInfo {
  FileKind kind = FileKind::kOther;
  FileMode permissions = 0;
  // Bytes of a regular file; for other kinds whatever the system reports.
  int64_t size = 0;
  // The last modification, in nanoseconds since 1970-01-01T00:00:00Z (as precise as the file
  // system keeps it).
  int64_t modified_ns = 0;
};

// Examines `path`, following links: a link to a folder is reported as the folder.
Result<FileInfo> Stat(const std::filesystem::path& path);
template <pathutil::Text T>
Result<FileInfo> Stat(T&&) = delete;

// Examines `path` itself: a final link is reported as kLink, with the link's own facts.
Result<FileInfo> Lstat(const std::filesystem::path& path);
template <pathutil::Text T>
Result<FileInfo> Lstat(T&&) = delete;

}  // namespace msup::platform
