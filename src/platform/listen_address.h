#pragma once
// The address rule of a listening socket: who else may bind its port.

#include <boost/asio/ip/tcp.hpp>

#include "util/error.h"

namespace msup::platform {

// Prepares an open, not yet bound listener so that binding it fails while any other socket
// holds its address. On POSIX that is SO_REUSEADDR (a port that only connections lingering in
// TIME_WAIT hold may be bound again; a listening port never); on Windows it is
// SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there lets a second socket take a port already in use.
// Errors: "setsockopt: <reason>".
Result<> SetListenerAddressRule(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace msup::platform
