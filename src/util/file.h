#pragma once
// Files read and written whole, and the open-file handle they and the file copy share. Errors
// name the step and the path: "open <path>: <reason>", "read <path>: <reason>",
// "write <path>: <reason>", "stat <path>: <reason>". Relative paths resolve against the working
// directory.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace msup::fileutil {

// An open file, closed when the handle is destroyed; a failure to close is ignored, as for
// every file this program touches. Move-only.
class File {
 public:
  // Opens the existing file `path` for reading.
  static Result<File> OpenForReading(const std::filesystem::path& path);
  // Opens `path` for reading and writing: created with `mode` (less the umask) when missing,
  // truncated otherwise; an existing file keeps its permission bits.
  static Result<File> Create(const std::filesystem::path& path, mode_t mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to `size` bytes into `buffer`; 0 means the end of the file.
  Result<size_t> Read(char* buffer, size_t size);
  // Writes all of `bytes`, in as many writes as it takes.
  Result<> Write(std::string_view bytes);
  // The permission bits of the open file.
  Result<mode_t> Permissions() const;
  // True when `other` names this very file (also through a link); false when it names another
  // file or nothing that can be examined.
  bool IsSameFileAs(const std::filesystem::path& other) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close();

  int fd_ = -1;
  std::filesystem::path path_;
};

// The bytes of the file at `path`.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Replaces the content of the file at `path` with `content`: created with `mode` (less the
// umask) when missing, truncated otherwise; an existing file keeps its permission bits. A failure
// after opening can leave the file truncated or partly written; nothing is synced to disk.
Result<> WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace msup::fileutil
