// Free port search and the platform's port probes: handed-out ports, ports held by other
// sockets, the TCP and UDP sets, and the exhausted-range errors. Ranges start at a port the OS
// just picked as free, so parallel test runs rarely meet each other's sockets.

#include "ports/ports.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <set>
#include <string>

#include "platform/port_probe.h"

namespace msup::portutil {
namespace {

// One allocator for the whole test program, as one supervisor has.
PortAllocator ports;

// A socket bound (and, for TCP, listening) on address:0, holding its port until destroyed.
class HeldPort {
 public:
  enum Kind { kTcp, kUdp };
  // Both socket members are built on ioc_, but only the one that `kind` picks is opened. Binding
  // to port 0 lets the OS choose a free port, and local_endpoint then reads the number back into
  // port_. EXPECT does not stop the constructor, so a failed bind marks the test as failed and the
  // code runs on.
  HeldPort(Kind kind, const char* address, bool reuse_address = false)
      : acceptor_(ioc_), udp_(ioc_) {
    namespace net = boost::asio;
    const auto ip = net::ip::make_address(address);
    boost::system::error_code ec;
    if (kind == kTcp) {
      acceptor_.open(ip.is_v4() ? net::ip::tcp::v4() : net::ip::tcp::v6(), ec);
      // The option has to be set between open and bind, since it takes effect when the address is
      // bound.
      if (reuse_address) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
      acceptor_.bind({ip, 0}, ec);
      EXPECT_FALSE(ec) << ec.message();
      acceptor_.listen(1, ec);
      EXPECT_FALSE(ec) << ec.message();
      port_ = acceptor_.local_endpoint(ec).port();
    } else {
      udp_.open(ip.is_v4() ? net::ip::udp::v4() : net::ip::udp::v6(), ec);
      udp_.bind({ip, 0}, ec);
      EXPECT_FALSE(ec) << ec.message();
      port_ = udp_.local_endpoint(ec).port();
    }
  }
  int port() const { return port_; }

 private:
  // Declared before the sockets because they are constructed with it and must be destroyed before
  // it.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::udp::socket udp_;
  int port_ = 0;
};

// Picks the low end of a search range. ASSERT needs a void function, so a failure is recorded with
// EXPECT and 40000 is returned, which spares callers from reading the value of a failed result.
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

// The system may offer a port it offered before; the allocator never hands one out twice, nor
// one that a range search handed out or a store holds (reserved), and a range search skips
// the picked ones.
TEST(PickFreeTCPPort, NeverHandsOutAPortTwice) {
  PortAllocator own;
  std::set<int> picked;
  for (int i = 0; i < 300; ++i) {
    auto port = own.PickFreeTCPPort();
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_TRUE(picked.insert(*port).second) << "port " << *port << " handed out twice";
  }
  const int some = *picked.begin();
  auto in_range = own.FreeTCPPortRange(some, some + 1);
  ASSERT_FALSE(in_range) << "port " << some << " handed out by the range search too";

  PortAllocator reserved;
  const int base = BasePort();
  reserved.ReserveTCP(base);
  reserved.ReserveUDP(base + 1);
  reserved.ReserveTCP(0);  // ignored, as every port outside 1..65535
  auto tcp = reserved.FreeTCPPortRange(base, base + 100);
  ASSERT_TRUE(tcp) << tcp.error().message();
  EXPECT_GT(*tcp, base);
  auto udp = reserved.FreeUDPPortRange(base + 1, base + 100);
  ASSERT_TRUE(udp) << udp.error().message();
  EXPECT_GT(*udp, base + 1);
}

// Searches the same 200 ports twice. The allocator is shared by the tests of this program and
// other sockets may be open, so the first result may lie above base, but the second must be higher
// still: if 41000 comes first, the next is 41001 or more.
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
  // The upper bound is exclusive, so this range holds just the port already given out and the
  // search must fail.
  auto again = ports.FreeTCPPortRange(*first, *first + 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "portutil: no free tcp ports in range: " +
                                         std::to_string(*first) + "-" + std::to_string(*first + 1));
}

TEST(FreeTCPPortRange, SkipsPortsHeldByOtherSockets) {
  struct Case {
    const char* name;
    const char* address;
    bool reuse_address;
  };
  const Case cases[] = {
      {"AllInterfaces", "0.0.0.0", false},
      {"LoopbackOnly", "127.0.0.1", false},
      {"HolderWithReuseAddress", "0.0.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPort held(HeldPort::kTcp, c.address, c.reuse_address);
    EXPECT_FALSE(platform::CanListenTcp(held.port()));
    auto alone = ports.FreeTCPPortRange(held.port(), held.port() + 1);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(),
              "portutil: no free tcp ports in range: " + std::to_string(held.port()) + "-" +
                  std::to_string(held.port() + 1));
    // With port 50000 held, 50000-50001 has a single candidate and fails above, while 50000-50100
    // must step past it and return 50001 or higher.
    auto next = ports.FreeTCPPortRange(held.port(), held.port() + 100);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_GT(*next, held.port());
  }
}

TEST(FreeUDPPortRange, SkipsPortsHeldByOtherSockets) {
  HeldPort held(HeldPort::kUdp, "0.0.0.0");
  EXPECT_FALSE(platform::CanBindUdp(held.port()));
  auto next = ports.FreeUDPPortRange(held.port(), held.port() + 100);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_GT(*next, held.port());
}

TEST(FreeUDPPortRange, KeepsItsOwnSetApartFromTcp) {
  int base = BasePort() + 300;
  auto tcp = ports.FreeTCPPortRange(base, base + 200);
  ASSERT_TRUE(tcp) << tcp.error().message();
  // Another program may hold the UDP port of the same number. The equality below could not hold
  // then, so the test is skipped instead of failing.
  if (!platform::CanBindUdp(*tcp))
    GTEST_SKIP() << "udp port " << *tcp << " is taken on this machine";
  auto udp = ports.FreeUDPPortRange(*tcp, *tcp + 200);
  ASSERT_TRUE(udp) << udp.error().message();
  EXPECT_EQ(*udp, *tcp);
  // The first UDP search returned the very number given out for TCP; this one must move on,
  // because the number is now in the UDP set too.
  auto udp_again = ports.FreeUDPPortRange(*tcp, *tcp + 200);
  ASSERT_TRUE(udp_again) << udp_again.error().message();
  EXPECT_GT(*udp_again, *udp);
}

// A range is empty when min equals max or exceeds it. The message repeats the bounds as they were
// passed, neither swapped nor clamped, even for 70000.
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

// (A connection lingering in TIME_WAIT: ports_posix_test.cpp.)

TEST(PortProbes, PortsOutsideTheValidRangeAreNeverFree) {
  // These need a check on the number itself: cut to 16 bits, 65536 becomes 0 and -1 becomes 65535,
  // and binding to port 0 succeeds because the OS then picks a port.
  for (int port : {-1, 0, 65536}) {
    EXPECT_FALSE(platform::CanListenTcp(port)) << port;
    EXPECT_FALSE(platform::CanBindUdp(port)) << port;
  }
}

}  // namespace
}  // namespace msup::portutil
