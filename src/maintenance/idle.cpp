#include "maintenance/idle.h"

#include <algorithm>

namespace msup::maintenance {
namespace net = boost::asio;
using std::chrono::steady_clock;

bool IsIdle(const core::HealthCheckResponse& answer) {
  return !answer.EventInProgress || answer.NumConnectedDrivers == 0;
}

net::awaitable<IdleWait> WaitForIdle(const core::Server& server, steady_clock::time_point deadline,
                                     steady_clock::duration every, Cancellation& cancel) {
  for (;;) {
    if (cancel.Cancelled()) co_return IdleWait::kCancelled;
    if (!server.Running()) co_return IdleWait::kIdle;
    auto health = co_await server.Healthcheck(nullptr, core::kHealthPollTimeout);
    if (cancel.Cancelled()) co_return IdleWait::kCancelled;
    if (health && IsIdle(*health)) co_return IdleWait::kIdle;
    const auto now = steady_clock::now();
    if (now >= deadline) co_return IdleWait::kTimedOut;
    if (!co_await cancel.SleepUntil(std::min(now + every, deadline))) {
      co_return IdleWait::kCancelled;
    }
  }
}

}  // namespace msup::maintenance
