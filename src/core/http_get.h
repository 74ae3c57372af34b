#pragma once
// A small HTTP/1.1 GET client for the instances' own pages: it follows redirects and reuses
// kept-alive connections of a pool.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "util/error.h"

namespace msup::core {

class HealthConnectionPool;  // core/health_pool.h

// GET `address` ("http://host:port/path") on the caller's executor, following up to 10
// redirects, all within `limit`: the body of the final answer, whatever its status. Requests to
// the address's own host and port are made on connections of `pool` when it is given and
// belongs to the caller's executor; a pooled connection that fails before the first byte of an
// answer is retried once on a new connection. Errors read "Get "<url>": <reason>".
boost::asio::awaitable<Result<std::string>> HttpGet(std::string address, HealthConnectionPool* pool,
                                                    std::chrono::steady_clock::duration limit);

}  // namespace msup::core
