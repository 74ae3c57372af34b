#include <winsock2.h>

#include <memory>
#include <utility>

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

// A wait for readability would start Asio's select thread beside the completion port; a read
// that peeks is the port's own.
void WatchReadable(boost::asio::ip::tcp::socket& socket,
                   std::function<void(const boost::system::error_code&)> on_readable) {
  auto byte = std::make_shared<char>(0);
  socket.async_receive(boost::asio::buffer(byte.get(), 1),
                       boost::asio::ip::tcp::socket::message_peek,
                       [byte, on_readable = std::move(on_readable)](
                           const boost::system::error_code& ec, size_t) { on_readable(ec); });
}

}  // namespace msup::platform
