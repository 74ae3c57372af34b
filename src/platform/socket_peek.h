#pragma once
// Whether a connected socket has anything to read, asked without waiting.

#include <boost/asio/ip/tcp.hpp>

namespace msup::platform {

// True when nothing can be read from `socket` right now: no byte has arrived and the peer has not
// closed its side (nor has the connection failed). One system call; nothing is consumed and the
// socket's own mode is left as it is.
bool NothingToRead(boost::asio::ip::tcp::socket& socket);

}  // namespace msup::platform
