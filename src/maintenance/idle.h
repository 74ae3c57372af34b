#pragma once
// Whether an instance may be restarted or stopped without ending a race: it is idle when its
// latest health check says no event is in progress or no driver is connected.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/health_decode.h"
#include "core/server.h"
#include "maintenance/cancellation.h"

namespace msup::maintenance {

// True when the answer says no event is in progress, or no driver is connected.
bool IsIdle(const core::HealthCheckResponse& answer);

enum class IdleWait {
  kIdle,       // idle (or it runs no process: there is no race to end)
  kTimedOut,   // `deadline` came first
  kCancelled,  // the signal came first
};

// Polls `server`'s health check now and then every `every` until it says idle, at most until
// `deadline`. A poll that gets no answer says nothing: the wait goes on. Each poll is bounded
// (Server::Healthcheck).
boost::asio::awaitable<IdleWait> WaitForIdle(const core::Server& server,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::chrono::steady_clock::duration every,
                                             Cancellation& cancel);

}  // namespace msup::maintenance
