#pragma once
// A small HTTP/1.1 GET client for the instances' own pages: it follows redirects and reuses
// kept-alive connections of a pool.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "util/error.h"

namespace msup::client {
class IdlePool;
}  // namespace msup::client

namespace msup::core {

// GET `address` ("http://host:port/path") on the caller's executor, following up to 10
// redirects, all within `limit`: the body of the final answer, whatever its status. A redirect
// is followed only within the address's own host and port (an instance's answer must not send
// the supervisor's requests anywhere else); one elsewhere fails, as does a body over
// `max_body` bytes. The requests are made on connections of `pool` when it is given and
// belongs to the caller's executor; a pooled connection that fails before the first byte of an
// answer is retried once on a new connection. Errors read "Get "<url>": <reason>".
boost::asio::awaitable<Result<std::string>> HttpGet(std::string address, client::IdlePool* pool,
                                                    std::chrono::steady_clock::duration limit,
                                                    size_t max_body);

}  // namespace msup::core
