#pragma once
// The health check of an instance: GET <ProxyAddress>/healthcheck.json (core/http_get.h),
// decoded (core/health_decode.h).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "client/idle_pool.h"
#include "core/health_decode.h"
#include "util/error.h"

namespace msup::core {

class NameRegistry;

// A start-up poll may take at most this long (connect, request, answer together).
constexpr auto kHealthPollTimeout = std::chrono::seconds(10);

// An answer whose body is larger fails the poll: real ones are a few hundred bytes.
constexpr size_t kMaxHealthAnswerBytes = 64 * 1024;

// The kept-alive poll connections of one event loop: enough for the polls that one loop has
// under way at once to one instance (the polls of an instance are shared while under way, so one
// is the usual count), retired as every kept-alive connection is.
inline constexpr client::PoolLimits kHealthPoolLimits = {
    .max_idle = 4, .idle_timeout = std::chrono::seconds(60), .max_exchanges = 1000};

// One poll of `proxy_address` ("http://host:port"), bounded by `limit`: the status code is
// ignored, a decodable body of at most kMaxHealthAnswerBytes counts; a redirect is followed only
// to the same host and port. On success `names` maps ServerID to ServerName (for this instance).
// Runs on the caller's executor. The requests to the address's own host and port are made on
// connections of `pool`, the pool of the event loop the poll runs on, which must outlive the poll
// (a poll on another loop leaves the pool alone); a pooled connection that fails before the first
// byte of an answer (the peer closed it while it was idle) is retried once on a new connection.
// Without a pool (null) the poll opens a connection of its own and closes it after the answer.
boost::asio::awaitable<Result<HealthCheckResponse>> Healthcheck(
    std::string proxy_address, NameRegistry& names, client::IdlePool* pool,
    std::chrono::steady_clock::duration limit);

}  // namespace msup::core
