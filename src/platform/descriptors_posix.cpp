#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/descriptors.h"

namespace msup::platform {
namespace {

void SetCloseOnExec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The most descriptors a process may have (fs.nr_open); 0 when it cannot be read.
rlim_t KernelDescriptorCeiling() {
  std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "re");
  if (file == nullptr) return 0;
  unsigned long long value = 0;
  if (std::fscanf(file, "%llu", &value) != 1) value = 0;
  std::fclose(file);
  return static_cast<rlim_t>(value);
}

}  // namespace

void SetNoInherit(boost::asio::ip::tcp::socket& socket) {
  if (socket.is_open()) SetCloseOnExec(socket.native_handle());
}

void SetNoInherit(boost::asio::ip::tcp::acceptor& acceptor) {
  if (acceptor.is_open()) SetCloseOnExec(acceptor.native_handle());
}

Result<unsigned long> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::FromErrno(errno, "getrlimit");
  if (limit.rlim_cur == limit.rlim_max) return static_cast<unsigned long>(limit.rlim_cur);
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // An unlimited hard limit is refused above fs.nr_open: go up to that ceiling instead.
    int err = errno;
    rlim_t ceiling = KernelDescriptorCeiling();
    if (ceiling <= limit.rlim_cur || ceiling >= limit.rlim_max) {
      return Error::FromErrno(err, "setrlimit");
    }
    raised.rlim_cur = ceiling;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Error::FromErrno(errno, "setrlimit");
  }
  return static_cast<unsigned long>(raised.rlim_cur);
}

std::optional<uint64_t> OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

SpareDescriptor::SpareDescriptor() { Retake(); }

SpareDescriptor::~SpareDescriptor() { Release(); }

void SpareDescriptor::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SpareDescriptor::Retake() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

void EnsureStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open returns the lowest free number, which is `fd` itself while it is closed.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace msup::platform
