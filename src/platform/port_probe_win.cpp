// Port probes on Windows. A probe binds with exclusive address use: without it Windows lets a
// bind share a port that another socket holds with address reuse, and the probe would call a
// taken port free. A port that is taken fails with "in use" (WSAEADDRINUSE) or, when its
// holder bound it exclusively, "access denied" (WSAEACCES); both mean taken, as any failure does.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "platform/port_probe.h"
#include "platform/port_probe_bind.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

// Winsock must be started once per process before any socket call; it stays started.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Closes the socket when it goes out of scope; a failure to close is ignored.
class Socket {
 public:
  explicit Socket(int type, int family = AF_INET)
      : socket_(StartWinsock() ? ::WSASocketW(family, type, 0, nullptr, 0,
                                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)
                               : INVALID_SOCKET) {}
  ~Socket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return socket_; }
  bool valid() const { return socket_ != INVALID_SOCKET; }

 private:
  SOCKET socket_;
};

sockaddr_in Ipv4Address(unsigned long address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

bool CanBind(int type, unsigned long address, int port, bool listen) {
  Socket socket(type);
  if (!socket.valid()) return false;
  BOOL one = TRUE;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&one),
                   sizeof(one)) != 0) {
    return false;
  }
  sockaddr_in addr = Ipv4Address(address, port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return false;
  }
  return !listen || ::listen(socket.get(), 1) == 0;
}

// The same at [::] as a dual-stack socket (IPV6_V6ONLY off), which a socket bound to the port on
// either IPv4 or IPv6 makes fail: a holder bound to IPv6 alone is not seen by the IPv4 probe. A
// system without IPv6 counts as free here.
bool CanBindIpv6(int type, int port, bool listen) {
  Socket socket(type, AF_INET6);
  if (!socket.valid()) return ::WSAGetLastError() == WSAEAFNOSUPPORT;
  BOOL one = TRUE;
  DWORD v6_only = 0;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&one),
                   sizeof(one)) != 0 ||
      ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6_only),
                   sizeof(v6_only)) != 0) {
    return false;
  }
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return false;
  }
  return !listen || ::listen(socket.get(), 1) == 0;
}

}  // namespace

bool detail::CanBindAnyAddress(detail::Protocol protocol, int port) {
  const bool tcp = protocol == detail::Protocol::kTcp;
  const int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
  return CanBind(type, INADDR_ANY, port, /*listen=*/tcp) && CanBindIpv6(type, port, /*listen=*/tcp);
}

Result<int> PickFreeLoopbackTcpPort() {
  Socket socket(SOCK_STREAM);
  if (!socket.valid()) return win::FromWinError(::WSAGetLastError(), "listen tcp 127.0.0.1:0");
  sockaddr_in addr = Ipv4Address(INADDR_LOOPBACK, 0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(socket.get(), 1) != 0) {
    return win::FromWinError(::WSAGetLastError(), "listen tcp 127.0.0.1:0");
  }
  sockaddr_in local{};
  int length = sizeof(local);
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return win::FromWinError(::WSAGetLastError(), "getsockname");
  }
  return static_cast<int>(ntohs(local.sin_port));
}

}  // namespace msup::platform
