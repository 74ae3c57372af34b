#pragma once
// A protocol switch the instance accepted: the 101 answer to the browser, then bytes copied
// both ways until either side closes.

#include <boost/asio/awaitable.hpp>

#include "front/hijacked_conn.h"
#include "front/reply.h"

namespace msup::front {

// Writes "HTTP/1.1 101 Switching Protocols" with `upgrade.header` to the browser, the bytes
// that came with the instance's 101, then the bytes the browser sent behind its request to
// the instance; then copies both ways until one side fails or closes, and closes both.
boost::asio::awaitable<void> RunTunnel(HijackedConn& browser, Upgrade upgrade);

}  // namespace msup::front
