#include <sys/socket.h>

#include <cerrno>

#include "platform/socket_peek.h"

namespace msup::platform {

bool NothingToRead(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return false;
  char byte = 0;
  for (;;) {
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0) return false;  // a byte waits, or the peer closed its side (0)
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace msup::platform
