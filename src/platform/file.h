#pragma once
// Files read and written whole, and the open-file handle they and the file copy share. Errors
// name the step and the path: "open <path>: <reason>", "read <path>: <reason>",
// "write <path>: <reason>", "stat <path>: <reason>", "chmod <path>: <reason>",
// "remove <path>: <reason>", "rename <from> <to>: <reason>", where the reason is the system's
// text for the error; the error's code compares equal to the matching std::errc
// (no_such_file_or_directory for a missing file, so Error::IsNotFound holds). Relative paths
// resolve against the working directory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_mode.h"
#include "util/error.h"
#include "util/path.h"

namespace msup::platform {

// An open file, closed when the handle is destroyed; a failure to close is ignored, as for
// every file this program touches. Not inherited by child processes. Move-only.
class File {
 public:
  // Opens the existing file `path` for reading.
  static Result<File> OpenForReading(const std::filesystem::path& path);
  template <pathutil::Text T>
  static Result<File> OpenForReading(T&&) = delete;
  // Opens `path` for reading and writing: created with `mode` when missing, truncated
  // otherwise; an existing file keeps its permission bits.
  static Result<File> Create(const std::filesystem::path& path, FileMode mode);
  template <pathutil::Text T>
  static Result<File> Create(T&&, FileMode) = delete;
  // Opens `path` for writing at its end: created with `mode` when missing, kept otherwise. Each
  // Write goes to the end of the file as it is at that moment, also when other processes append
  // to the same file, so that short writes from several processes never overwrite each other.
  static Result<File> OpenForAppending(const std::filesystem::path& path, FileMode mode);
  template <pathutil::Text T>
  static Result<File> OpenForAppending(T&&, FileMode) = delete;

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to `size` bytes into `buffer`; 0 means the end of the file. Reading a folder
  // fails ("read <path>: ...").
  Result<size_t> Read(char* buffer, size_t size);
  // Writes all of `bytes`, in as many writes as it takes.
  Result<> Write(std::string_view bytes);
  // The permission bits of the open file.
  Result<FileMode> Permissions() const;
  // True when `other` names this very file (also through a link); false when it names another
  // file or nothing that can be examined.
  bool IsSameFileAs(const std::filesystem::path& other) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  // The platform's handle of the open file: a descriptor on POSIX, a HANDLE on Windows.
  using Handle = std::intptr_t;
  // No open file (-1 is also Windows's INVALID_HANDLE_VALUE).
  static constexpr Handle kNoHandle = -1;

  File(Handle handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  // Closes the handle when one is open and leaves kNoHandle.
  void close();

  Handle handle_ = kNoHandle;
  std::filesystem::path path_;
};

// The bytes of the file at `path`.
Result<std::string> ReadFile(const std::filesystem::path& path);
template <pathutil::Text T>
Result<std::string> ReadFile(T&&) = delete;

// Replaces the content of the file at `path` with `content`: created with `mode` when missing,
// truncated otherwise; an existing file keeps its permission bits. A failure after opening can
// leave the file truncated or partly written; nothing is synced to disk.
Result<> WriteFile(const std::filesystem::path& path, std::string_view content, FileMode mode);
template <pathutil::Text T>
Result<> WriteFile(T&&, std::string_view, FileMode) = delete;

// Sets the permission bits of `path` (following a link) to `mode`, not reduced by the umask.
Result<> SetPermissions(const std::filesystem::path& path, FileMode mode);
template <pathutil::Text T>
Result<> SetPermissions(T&&, FileMode) = delete;

// Renames the file `from` to `to`, replacing a file of that name ("rename <from> <to>: ...").
Result<> RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file (or link) `path`; a folder is not removed ("remove <path>: ..."), nor is a
// missing file accepted.
Result<> RemoveFile(const std::filesystem::path& path);
template <pathutil::Text T>
Result<> RemoveFile(T&&) = delete;

}  // namespace msup::platform
