#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>

#include "platform/descriptors.h"

namespace msup::platform {
namespace {

void SetCloseOnExec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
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
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Error::FromErrno(errno, "setrlimit");
    limit = raised;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace msup::platform
