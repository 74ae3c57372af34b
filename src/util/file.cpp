/*
 * Wraps a POSIX descriptor in a move-only handle and builds whole-file reading and writing on it.
 * OpenForReading and Create yield the handle, Read and Write retry interrupted calls, and the
 * first failure travels back as an Error naming the step and path. The descriptor is closed on
 * destruction, so early returns in ReadFile and WriteFile do not leak it.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace msup::fileutil {

Result<File> File::OpenForReading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path.string());
  return File(fd, path);
}

Result<File> File::Create(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open " + path.string());
  return File(fd, path);
}

// The source is left with -1, which close skips, so one descriptor is not closed by two handles.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> File::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::FromErrno(errno, "read " + path_.string());
  }
}

Result<> File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path_.string());
    }
    // write may take fewer bytes than offered: if 4 of 10 go through, the loop goes on with the
    // last 6.
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return Ok();
}

Result<mode_t> File::Permissions() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error::FromErrno(errno, "stat " + path_.string());
  return static_cast<mode_t>(st.st_mode & 07777);
}

bool File::IsSameFileAs(const std::filesystem::path& other) const {
  struct stat mine {};
  struct stat theirs {};
  // Device and inode together identify a file; inode numbers alone repeat across file systems. A
  // failed stat counts as not the same.
  return ::fstat(fd_, &mine) == 0 && ::stat(other.c_str(), &theirs) == 0 &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  auto file = File::OpenForReading(path);
  if (!file) return file.error();
  std::string content;
  char buffer[16384];
  for (;;) {
    auto got = file->Read(buffer, sizeof buffer);
    if (!got) return got.error();
    if (*got == 0) return content;
    content.append(buffer, *got);
  }
}

Result<> WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  auto file = File::Create(path, mode);
  if (!file) return file.error();
  return file->Write(content);
}

}  // namespace msup::fileutil
