/*
 * Moves whole files between disk and memory with POSIX calls, looping because a single read or
 * write may transfer fewer bytes than asked.
 */
#include "config/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace msup::config {

Result<std::string> ReadFileText(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path.string());
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before any byte was moved, so repeating it loses and
      // duplicates nothing.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno before the error is built.
      int read_errno = errno;
      ::close(fd);
      return Error::FromErrno(read_errno, "read " + path.string());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<> WriteFileText(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open " + path.string());
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int write_errno = errno;
      ::close(fd);
      return Error::FromErrno(write_errno, "write " + path.string());
    }
    // Drops only what was accepted: if 4096 of 10000 bytes went out, the next pass offers the
    // remaining 5904.
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);  // close failures are ignored, as for every file this program writes
  return Ok();
}

}  // namespace msup::config
