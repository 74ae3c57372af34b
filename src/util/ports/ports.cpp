#include "util/ports/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace msup::portutil {
namespace {

// Both sets grow only; one lock guards both and is held for a whole search, so checking the
// set, probing and recording are one step.
std::mutex ports_lock;
std::set<int> handed_out_tcp_ports;  // Guarded by ports_lock.
std::set<int> handed_out_udp_ports;  // Guarded by ports_lock.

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

// Binds a fresh socket of `type` at address:port. A TCP probe listens as a standard listener
// does (SO_REUSEADDR set), so a port that only an old connection lingering in TIME_WAIT still
// holds counts as free: the game server's own listener binds it all the same. A listener on the
// port keeps it in use. UDP sockets take no SO_REUSEADDR, which would let them share a bound port.
bool canBind(int type, in_addr_t address, int port, bool listen) {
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

bool validPort(int port) { return port > 0 && port <= 65535; }

Result<int> searchRange(std::set<int>& handed_out, bool (*is_free)(int), const char* proto, int min,
                        int max) {
  std::lock_guard lock(ports_lock);
  for (int port = min; port < max; ++port) {
    if (handed_out.contains(port)) continue;
    if (is_free(port)) {
      handed_out.insert(port);
      return port;
    }
  }
  return Error::Format("portutil: no free {} ports in range: {}-{}", proto, min, max);
}

}  // namespace

Result<int> FreeTCPPort() {
  // The loopback address that "localhost" names and that the instances listen on.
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

Result<int> FreeTCPPortRange(int min, int max) {
  return searchRange(handed_out_tcp_ports, tcpPortIsFree, "tcp", min, max);
}

Result<int> FreeUDPPortRange(int min, int max) {
  return searchRange(handed_out_udp_ports, udpPortIsFree, "udp", min, max);
}

bool tcpPortIsFree(int port) {
  return validPort(port) && canBind(SOCK_STREAM, INADDR_ANY, port, /*listen=*/true);
}

bool udpPortIsFree(int port) {
  return validPort(port) && canBind(SOCK_DGRAM, INADDR_ANY, port, /*listen=*/false);
}

}  // namespace msup::portutil
