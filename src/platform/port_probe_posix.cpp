#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/port_probe.h"
#include "platform/port_probe_bind.h"

namespace msup::platform {
namespace {

// Closes the descriptor when it goes out of scope; a failure to close is ignored.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Ipv4Address(in_addr_t address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Binds a fresh socket of `type` at address:port, and listens when asked to (a listener takes
// SO_REUSEADDR, as a standard listener does).
bool CanBind(int type, in_addr_t address, int port, bool listen) {
  Socket socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return false;
  if (listen) {
    int one = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) return false;
  }
  sockaddr_in addr = Ipv4Address(address, port);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return false;
  }
  return !listen || ::listen(socket.fd(), 1) == 0;
}

}  // namespace

bool detail::CanBindAnyAddress(detail::Protocol protocol, int port) {
  const bool tcp = protocol == detail::Protocol::kTcp;
  return CanBind(tcp ? SOCK_STREAM : SOCK_DGRAM, INADDR_ANY, port, /*listen=*/tcp);
}

Result<int> PickFreeLoopbackTcpPort() {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return Error::FromErrno(errno, "listen tcp 127.0.0.1:0");
  sockaddr_in addr = Ipv4Address(INADDR_LOOPBACK, 0);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(socket.fd(), 1) != 0) {
    return Error::FromErrno(errno, "listen tcp 127.0.0.1:0");
  }
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return Error::FromErrno(errno, "getsockname");
  }
  return static_cast<int>(ntohs(local.sin_port));
}

}  // namespace msup::platform
