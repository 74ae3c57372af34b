#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file.h"

namespace msup::platform {
namespace {

int Descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Result<File> File::OpenForReading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path.string());
  return File(fd, path);
}

Result<File> File::Create(const std::filesystem::path& path, FileMode mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error::FromErrno(errno, "open " + path.string());
  return File(fd, path);
}

Result<File> File::OpenForAppending(const std::filesystem::path& path, FileMode mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error::FromErrno(errno, "open " + path.string());
  return File(fd, path);
}

void File::close() {
  if (handle_ != kNoHandle) ::close(Descriptor(handle_));
  handle_ = kNoHandle;
}

Result<size_t> File::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::read(Descriptor(handle_), buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::FromErrno(errno, "read " + path_.string());
  }
}

Result<> File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(Descriptor(handle_), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path_.string());
    }
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return Ok();
}

Result<FileMode> File::Permissions() const {
  struct stat st {};
  if (::fstat(Descriptor(handle_), &st) != 0) {
    return Error::FromErrno(errno, "stat " + path_.string());
  }
  return static_cast<FileMode>(st.st_mode & 07777);
}

bool File::IsSameFileAs(const std::filesystem::path& other) const {
  struct stat mine {};
  struct stat theirs {};
  return ::fstat(Descriptor(handle_), &mine) == 0 && ::stat(other.c_str(), &theirs) == 0 &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

Result<> SetPermissions(const std::filesystem::path& path, FileMode mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Error::FromErrno(errno, "chmod " + path.string());
  }
  return Ok();
}

Result<> RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove " + path.string());
  return Ok();
}

Result<> RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + from.string() + " " + to.string());
  }
  return Ok();
}

}  // namespace msup::platform
