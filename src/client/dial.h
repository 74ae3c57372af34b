#pragma once
// The one way this process opens a connection to an HTTP server: an instance (forwarding, health
// polls) or a webhook.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "client/endpoint.h"
#include "util/error.h"

namespace msup::client {

// Opens a TCP connection to `to` on the caller's executor, by `deadline`: a host name is resolved
// first (the resolver has no deadline of its own, so the lookup is raced against it), an address
// is not; then the connect, bounded by the same deadline. The socket is not inherited by child
// processes and sends without delay (TCP_NODELAY). Errors read "lookup <host>: <reason>" or
// "dial tcp <host:port>: <reason>".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(
    Endpoint to, std::chrono::steady_clock::time_point deadline);

}  // namespace msup::client
