// The port probe and a connection lingering in TIME_WAIT, as POSIX systems keep it: a standard
// listener (SO_REUSEADDR) binds such a port, so the probe calls it free. (Windows probes with
// exclusive address use instead.)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/port_probe.h"
#include "ports/ports.h"

namespace msup::portutil {
namespace {

PortAllocator ports;

// A socket bound (and, for TCP, listening) on address:0, holding its port until destroyed.
class HeldPort {
 public:
  HeldPort(int type, in_addr_t address, bool reuse_address = false) {
    fd_ = ::socket(AF_INET, type, 0);
    int one = 1;
    if (reuse_address) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 1), 0);
    }
    socklen_t length = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Binds (and listens on) a fresh TCP socket at 0.0.0.0:port; true when that works.
bool ListenerBinds(int port, bool reuse_address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool bound =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// A port whose listener (a standard one, SO_REUSEADDR set) has gone while a connection it
// accepted lingers in TIME_WAIT: the listener's side closed first.
int PortWithLingeringConnection() {
  HeldPort listener(SOCK_STREAM, INADDR_LOOPBACK, /*reuse_address=*/true);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(listener.port()));
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  int accepted = ::accept(listener.fd(), nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);  // the listener's side has closed
  ::close(client);
  return listener.port();
}

TEST(PortProbes, AConnectionLingeringWithoutAListenerLeavesThePortFree) {
  int port = PortWithLingeringConnection();
  // The old connection still holds the port against a bind without SO_REUSEADDR...
  ASSERT_FALSE(ListenerBinds(port, /*reuse_address=*/false));
  // ...yet a standard listener binds it, so the probe calls it free.
  EXPECT_TRUE(platform::CanListenTcp(port));
  auto got = ports.FreeTCPPortRange(port, port + 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, port);
  EXPECT_TRUE(ListenerBinds(port, /*reuse_address=*/true));
}

}  // namespace
}  // namespace msup::portutil
