#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/temp_file.h"

namespace msup::platform {
namespace {

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

std::filesystem::path TemporaryFolder() { return TempFolder(); }

Result<DiskSpace> TempFolderSpace() {
  std::string dir = TempFolder();
  struct statvfs facts {};
  if (::statvfs(dir.c_str(), &facts) != 0) return Error::FromErrno(errno, "statvfs " + dir);
  // f_bavail, not f_bfree: blocks kept for the superuser are no room for this process.
  return DiskSpace{static_cast<uint64_t>(facts.f_blocks) * facts.f_frsize,
                   static_cast<uint64_t>(facts.f_bavail) * facts.f_frsize};
}

Result<TempFile> TempFile::Create() {
  std::string dir = TempFolder();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string path = dir + "/msup-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return Error::FromErrno(errno, "create temporary file in " + dir);
    ::unlink(path.c_str());
  }
  return TempFile(fd);
}

void TempFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<> TempFile::WriteAt(uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write temporary file");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Ok();
}

Result<size_t> TempFile::ReadAt(uint64_t offset, char* out, size_t size) const {
  for (;;) {
    ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno(errno, "read temporary file");
  }
}

}  // namespace msup::platform
