#pragma once
// Whether a socket's handle can be taken from its event loop and given to another one: kept-alive
// connections move between event loops that way. Windows does it with a call that Wine lacks;
// there sockets are closed instead of kept, and the tests that count kept connections skip.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>

#include "util/error.h"

namespace msup::testing {

// Fails with std::errc::function_not_supported where the hand-over does not work.
inline Result<> ProbeSocketHandOver() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.open(boost::asio::ip::tcp::v4(), ec);
  if (ec) return Error::Format("socket: {}", ec.message());
  auto handle = socket.release(ec);
  if (ec) return Error::FromErrno(ENOSYS, "socket hand-over: " + ec.message());
  boost::asio::ip::tcp::socket adopted(ioc, boost::asio::ip::tcp::v4(), handle);  // closes it
  return Ok();
}

}  // namespace msup::testing
