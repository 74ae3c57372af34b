// Port probes on Windows: a port that a listener holds with address reuse (as Asio opens
// listeners) still counts as taken, and so do ports held by UDP sockets.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdio>

#include "gtest/gtest.h"
#include "platform/port_probe.h"

namespace msup::platform {
namespace {
namespace net = boost::asio;

TEST(PortProbeWin, PortsThatAnySocketHoldsAreTaken) {
  net::io_context ioc;
  net::ip::tcp::acceptor any(ioc, net::ip::tcp::endpoint(net::ip::address_v4::any(), 0));
  net::ip::tcp::acceptor loopback(ioc,
                                  net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  net::ip::udp::socket udp(ioc, net::ip::udp::endpoint(net::ip::address_v4::any(), 0));
  EXPECT_FALSE(CanListenTcp(any.local_endpoint().port()));
  EXPECT_FALSE(CanListenTcp(loopback.local_endpoint().port()));
  EXPECT_FALSE(CanBindUdp(udp.local_endpoint().port()));

  // A holder bound to IPv6 alone (where the system has IPv6).
  boost::system::error_code ec;
  net::ip::tcp::acceptor v6_only(ioc);
  v6_only.open(net::ip::tcp::v6(), ec);
  if (!ec) v6_only.set_option(net::ip::v6_only(true), ec);
  if (!ec) v6_only.bind(net::ip::tcp::endpoint(net::ip::address_v6::any(), 0), ec);
  if (!ec) v6_only.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) {
    EXPECT_FALSE(CanListenTcp(v6_only.local_endpoint().port()));
  } else {
    std::printf("no IPv6 here (%s): the IPv6-only holder is not checked\n", ec.message().c_str());
  }

  auto picked = PickFreeLoopbackTcpPort();
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_TRUE(CanListenTcp(*picked));
  for (int invalid : {0, -1, 65536}) {
    EXPECT_FALSE(CanListenTcp(invalid)) << invalid;
    EXPECT_FALSE(CanBindUdp(invalid)) << invalid;
  }
}

}  // namespace
}  // namespace msup::platform
