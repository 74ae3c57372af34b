#pragma once
// The stand-in's HTTP server: one coroutine per connection on the caller's io_context.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "instance.h"

namespace msup::standin {

// Accepts connections on `acceptor` and serves each until it closes; the /api/live path
// upgrades to a WebSocket that pushes an update every second. Runs until the io_context stops.
// `instance` must outlive the io_context.
boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::acceptor acceptor,
                                   const Instance& instance);

}  // namespace msup::standin
