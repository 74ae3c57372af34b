#pragma once
// An anonymous temporary file: it has no name in the file system, so it disappears when its
// descriptor is closed, whatever happens to the process. Also the room left where such files
// are made.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace msup::platform {

// The size of a file system and the bytes this process may still write to it.
struct DiskSpace {
  uint64_t total = 0;
  uint64_t available = 0;
};

// The folder where this process makes its temporary files: $TMPDIR, else /tmp; on Windows the
// user's temporary folder (GetTempPathW).
std::filesystem::path TemporaryFolder();

// The space of the file system that holds the folder TempFile::Create uses. Reads the file
// system's figures only; blocks on the local disk only.
Result<DiskSpace> TempFolderSpace();

// Move-only owner of one anonymous file, not inherited by child processes. Reads and writes
// are positional and block on the local disk only.
class TempFile {
 public:
  // Creates the file in TemporaryFolder().
  static Result<TempFile> Create();

  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // Writes all of `bytes` at `offset`.
  Result<> WriteAt(uint64_t offset, std::string_view bytes);
  // Reads up to `size` bytes at `offset` into `out`; 0 at the end of the file.
  Result<size_t> ReadAt(uint64_t offset, char* out, size_t size) const;

 private:
  explicit TempFile(int fd) : fd_(fd) {}
  void Close();
  int fd_ = -1;
};

}  // namespace msup::platform
