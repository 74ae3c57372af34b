#pragma once
// Whether a connected socket has anything to read: asked without waiting, or watched.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>

namespace msup::platform {

// True when nothing can be read from `socket` right now: no byte has arrived and the peer has not
// closed its side (nor has the connection failed). One system call; nothing is consumed and the
// socket's own mode is left as it is.
bool NothingToRead(boost::asio::ip::tcp::socket& socket);

// Calls `on_readable` on the socket's executor once something can be read from `socket`, its
// peer has closed its side or the connection failed (with operation_aborted when the watch is
// cancelled); nothing is consumed. POSIX: a wait for readability, which costs no system call,
// but misses readiness that came before it (NothingToRead finds that). Windows: a read that
// peeks at one byte, the completion port's way.
void WatchReadable(boost::asio::ip::tcp::socket& socket,
                   std::function<void(const boost::system::error_code&)> on_readable);

}  // namespace msup::platform
