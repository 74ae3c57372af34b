#include <winsock2.h>

#include "platform/socket_peek.h"

namespace msup::platform {

// A socket of an I/O completion port cannot be read without blocking unless it is switched to
// non-blocking mode; a zero-timeout poll answers without touching the socket.
bool NothingToRead(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return false;
  WSAPOLLFD entry{};
  entry.fd = socket.native_handle();
  entry.events = POLLRDNORM;
  const int ready = ::WSAPoll(&entry, 1, 0);
  return ready == 0;  // readable, closed, failed, or the poll itself failed: not quiet
}

}  // namespace msup::platform
