// Free port search and the platform's port probes: handed-out ports, ports held by other
// sockets, the TCP and UDP sets, and the exhausted-range errors. Ranges start at a port the OS
// just picked as free, so parallel test runs rarely meet each other's sockets.

#include "ports/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/port_probe.h"

namespace msup::portutil {
namespace {

// One allocator for the whole test program, as one supervisor has.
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

int BasePort() {
  auto port = FreeTCPPort();
  EXPECT_TRUE(port) << port.error().message();
  return port ? *port : 40000;
}

TEST(FreeTCPPort, ReturnsAListenablePortOnLoopback) {
  auto port = FreeTCPPort();
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_GT(*port, 0);
  EXPECT_LE(*port, 65535);
}

TEST(FreeTCPPortRange, HandsOutEachPortOnceEvenAfterRelease) {
  int base = BasePort();
  auto first = ports.FreeTCPPortRange(base, base + 200);
  auto second = ports.FreeTCPPortRange(base, base + 200);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_GE(*first, base);
  EXPECT_LT(*first, *second);
  // Nobody holds `first` (the probe closed its socket), yet it is never handed out again.
  ASSERT_TRUE(platform::CanListenTcp(*first));
  auto again = ports.FreeTCPPortRange(*first, *first + 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "portutil: no free tcp ports in range: " +
                                         std::to_string(*first) + "-" + std::to_string(*first + 1));
}

TEST(FreeTCPPortRange, SkipsPortsHeldByOtherSockets) {
  struct Case {
    const char* name;
    in_addr_t address;
    bool reuse_address;
  };
  const Case cases[] = {
      {"AllInterfaces", INADDR_ANY, false},
      {"LoopbackOnly", INADDR_LOOPBACK, false},
      {"HolderWithReuseAddress", INADDR_ANY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPort held(SOCK_STREAM, c.address, c.reuse_address);
    EXPECT_FALSE(platform::CanListenTcp(held.port()));
    auto alone = ports.FreeTCPPortRange(held.port(), held.port() + 1);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(),
              "portutil: no free tcp ports in range: " + std::to_string(held.port()) + "-" +
                  std::to_string(held.port() + 1));
    auto next = ports.FreeTCPPortRange(held.port(), held.port() + 100);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_GT(*next, held.port());
  }
}

TEST(FreeUDPPortRange, SkipsPortsHeldByOtherSockets) {
  HeldPort held(SOCK_DGRAM, INADDR_ANY);
  EXPECT_FALSE(platform::CanBindUdp(held.port()));
  auto next = ports.FreeUDPPortRange(held.port(), held.port() + 100);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_GT(*next, held.port());
}

TEST(FreeUDPPortRange, KeepsItsOwnSetApartFromTcp) {
  int base = BasePort() + 300;
  auto tcp = ports.FreeTCPPortRange(base, base + 200);
  ASSERT_TRUE(tcp) << tcp.error().message();
  if (!platform::CanBindUdp(*tcp))
    GTEST_SKIP() << "udp port " << *tcp << " is taken on this machine";
  auto udp = ports.FreeUDPPortRange(*tcp, *tcp + 200);
  ASSERT_TRUE(udp) << udp.error().message();
  EXPECT_EQ(*udp, *tcp);
  auto udp_again = ports.FreeUDPPortRange(*tcp, *tcp + 200);
  ASSERT_TRUE(udp_again) << udp_again.error().message();
  EXPECT_GT(*udp_again, *udp);
}

TEST(PortRanges, EmptyRangesFailAtOnceWithTheRangeInTheText) {
  struct Case {
    bool tcp;
    int min;
    int max;
    const char* text;
  };
  const Case cases[] = {
      {false, 10, 10, "portutil: no free udp ports in range: 10-10"},
      {true, 10, 10, "portutil: no free tcp ports in range: 10-10"},
      {true, 32768, 9600, "portutil: no free tcp ports in range: 32768-9600"},
      {false, 70000, 1, "portutil: no free udp ports in range: 70000-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = c.tcp ? ports.FreeTCPPortRange(c.min, c.max) : ports.FreeUDPPortRange(c.min, c.max);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.text);
  }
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

TEST(PortProbes, PortsOutsideTheValidRangeAreNeverFree) {
  for (int port : {-1, 0, 65536}) {
    EXPECT_FALSE(platform::CanListenTcp(port)) << port;
    EXPECT_FALSE(platform::CanBindUdp(port)) << port;
  }
}

}  // namespace
}  // namespace msup::portutil
