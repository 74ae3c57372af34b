#include "core/health_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "core/health_polls.h"
#include "util/log.h"

namespace msup::core {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

PollSchedule::PollSchedule(Clock::time_point epoch, Clock::duration interval, size_t index,
                           size_t count)
    : interval_(std::max(interval, Clock::duration(1))) {
  const auto instances = static_cast<Clock::rep>(std::max<size_t>(count, 1));
  const auto position = static_cast<Clock::rep>(index) % instances;
  first_ = epoch + interval_ * position / instances;
}

Clock::time_point PollSchedule::AtOrAfter(Clock::time_point t) const {
  if (t <= first_) return first_;
  const auto slots = (t - first_ + interval_ - Clock::duration(1)) / interval_;
  return first_ + slots * interval_;
}

Clock::time_point PollSchedule::After(Clock::time_point t) const {
  return AtOrAfter(t + Clock::duration(1));
}

Clock::duration MonitorPollLimit(Clock::duration interval) {
  return std::min<Clock::duration>(interval, kPagePollTimeout);
}

bool IsHung(const InstanceStatus& status, int64_t restart_after) {
  return restart_after > 0 && status.pid != 0 && status.failed_polls >= restart_after;
}

struct HealthMonitor::Impl {
  Impl(net::any_io_executor ex, MonitorSettings monitor_settings, size_t count)
      : executor(std::move(ex)),
        settings(monitor_settings),
        instances(count),
        epoch(Clock::now()),
        pool(executor, kHealthPoolLimits) {}

  const net::any_io_executor executor;
  const MonitorSettings settings;
  const size_t instances;
  const Clock::time_point epoch;
  // The kept-alive connections of the polls.
  client::IdlePool pool;
  // Set when the monitor is destroyed: the watches end at their next step. Read on the loop.
  std::atomic<bool> stopped{false};
  // The timers of the watches, cancelled on the loop when the monitor goes. Used on the loop only.
  std::vector<net::steady_timer*> timers;
};

namespace {

// Polls `server` on `schedule` until the monitor stops.
net::awaitable<void> WatchLoop(std::shared_ptr<HealthMonitor::Impl> impl, Server* server,
                               PollSchedule schedule) {
  net::steady_timer timer(impl->executor);
  impl->timers.push_back(&timer);
  const auto limit = MonitorPollLimit(impl->settings.interval);
  Clock::time_point next = schedule.AtOrAfter(Clock::now());
  while (!impl->stopped) {
    timer.expires_at(next);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (impl->stopped) break;
    try {
      // Recorded in the instance's status by the poll itself.
      auto poll = server->Healthcheck(&impl->pool, limit);
      (void)co_await std::move(poll);
    } catch (const std::exception& e) {
      log::Error(fmt::format("Health check of server {} failed", server->Number),
                 {{"error", e.what()}});
    }
    if (impl->stopped) break;
    const InstanceStatus status = server->Status();
    if (IsHung(status, impl->settings.restart_after)) {
      const std::string why =
          fmt::format("did not answer {} health checks in a row", status.failed_polls);
      if (server->Restart(SupervisionEventKind::kHung, why)) {
        log::Error(fmt::format("Server: {} did not answer {} health checks in a row; restarting",
                               server->Number, status.failed_polls));
      }
    }
    next = schedule.After(Clock::now());
  }
  std::erase(impl->timers, &timer);
}

}  // namespace

HealthMonitor::HealthMonitor(net::any_io_executor executor, MonitorSettings settings,
                             size_t instances)
    : impl_(std::make_shared<Impl>(std::move(executor), settings, instances)) {}

HealthMonitor::~HealthMonitor() {
  impl_->stopped = true;
  // The watches wake at once, on their loop, and end there.
  net::post(impl_->executor, [impl = impl_] {
    for (net::steady_timer* timer : impl->timers) timer->cancel();
  });
}

const MonitorSettings& HealthMonitor::settings() const { return impl_->settings; }

void HealthMonitor::Watch(Server& server) {
  const PollSchedule schedule(impl_->epoch, impl_->settings.interval,
                              static_cast<size_t>(std::max<int64_t>(server.Number, 0)),
                              impl_->instances);
  net::co_spawn(impl_->executor, WatchLoop(impl_, &server, schedule), net::detached);
}

}  // namespace msup::core
