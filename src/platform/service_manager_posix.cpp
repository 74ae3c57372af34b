#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/service_manager.h"
#include "platform/this_process.h"

namespace msup::platform {

namespace {

constexpr const char* kSocketVariable = "NOTIFY_SOCKET";

}  // namespace

ServiceManager ServiceManager::FromEnvironment() {
  const char* address = std::getenv(kSocketVariable);
  if (address == nullptr || *address == '\0') return ServiceManager();
  ServiceManager manager{std::string(address)};
  (void)UnsetEnv(kSocketVariable);
  return manager;
}

Result<> ServiceManager::Notify(std::string_view state) const {
  if (!Present()) return Ok();
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // Paths are absolute; "@" stands for the leading NUL of an abstract name.
  if ((address_[0] != '/' && address_[0] != '@') || address_.size() > sizeof(to.sun_path)) {
    return Error::Format("notify: unusable socket address \"{}\"", address_);
  }
  std::memcpy(to.sun_path, address_.data(), address_.size());
  if (address_[0] == '@') to.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno(errno, "notify: socket");
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                    length);
  } while (sent < 0 && errno == EINTR);
  int failure = errno;
  ::close(fd);
  if (sent < 0) return Error::FromErrno(failure, "notify: send to " + address_);
  return Ok();
}

}  // namespace msup::platform
