// The listener's address rule: the option it sets on each system, and that no second socket binds
// the address while the listener holds it, whatever that socket asks for.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/listen_address.h"

namespace msup::platform {
namespace {
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The value of a boolean socket option of `acceptor` (getsockopt), or -1 when it cannot be read.
int SocketOption(tcp::acceptor& acceptor, int name) {
#ifdef _WIN32
  BOOL value = FALSE;
  int length = sizeof(value);
  if (::getsockopt(acceptor.native_handle(), SOL_SOCKET, name, reinterpret_cast<char*>(&value),
                   &length) != 0) {
    return -1;
  }
#else
  int value = 0;
  socklen_t length = sizeof(value);
  if (::getsockopt(acceptor.native_handle(), SOL_SOCKET, name, &value, &length) != 0) return -1;
#endif
  return value != 0 ? 1 : 0;
}

// An open, unbound listener with the address rule set.
tcp::acceptor RuledListener(net::io_context& ioc) {
  tcp::acceptor acceptor(ioc);
  acceptor.open(tcp::v4());
  auto rule = SetListenerAddressRule(acceptor);
  EXPECT_TRUE(rule) << rule.error().message();
  return acceptor;
}

TEST(ListenAddress, ListenerSetsThePlatformsExclusiveRule) {
  net::io_context ioc;
  tcp::acceptor acceptor = RuledListener(ioc);
#ifdef _WIN32
  // SO_REUSEADDR on Windows would let another socket bind the port in use: it must stay off.
  EXPECT_EQ(SocketOption(acceptor, SO_EXCLUSIVEADDRUSE), 1);
  EXPECT_EQ(SocketOption(acceptor, SO_REUSEADDR), 0);
#else
  // SO_REUSEADDR on POSIX only lets a port that lingering connections hold be bound again.
  EXPECT_EQ(SocketOption(acceptor, SO_REUSEADDR), 1);
#endif
}

TEST(ListenAddress, NoSecondSocketBindsTheListenersAddress) {
  net::io_context ioc;
  tcp::acceptor first = RuledListener(ioc);
  first.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  first.listen();
  const tcp::endpoint taken = first.local_endpoint();

  // Another listener with the same rule (a second supervisor), and a socket asking for address
  // reuse (which on Windows would take a port held without the exclusive rule).
  for (bool reuse : {false, true}) {
    tcp::acceptor second(ioc);
    second.open(tcp::v4());
    if (reuse) {
      second.set_option(net::socket_base::reuse_address(true));
    } else {
      ASSERT_TRUE(SetListenerAddressRule(second));
    }
    boost::system::error_code ec;
    second.bind(taken, ec);
    if (!ec) second.listen(net::socket_base::max_listen_connections, ec);
    EXPECT_TRUE(ec) << "a second socket (reuse=" << reuse << ") bound " << taken;
  }
}

}  // namespace
}  // namespace msup::platform
