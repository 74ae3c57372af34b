#include "core/health_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/health_polls.h"
#include "util/log.h"
#include "util/run_loop.h"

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
  Impl(MonitorSettings monitor_settings, size_t count)
      : settings(monitor_settings), instances(count), epoch(Clock::now()) {}

  const MonitorSettings settings;
  const size_t instances;
  const Clock::time_point epoch;
  // The loop, and the kept-alive connections its polls use: the pool is destroyed before the
  // loop, the tasks still pending with the loop (they only refer to the pool).
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  client::IdlePool pool{ioc.get_executor(), kHealthPoolLimits};
  std::thread thread;
};

namespace {

// Polls `server` on `schedule` for as long as the monitor's loop runs.
net::awaitable<void> WatchLoop(HealthMonitor::Impl* impl, Server* server, PollSchedule schedule) {
  net::steady_timer timer(impl->ioc);
  const auto limit = MonitorPollLimit(impl->settings.interval);
  Clock::time_point next = schedule.AtOrAfter(Clock::now());
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    try {
      // Recorded in the instance's status by the poll itself.
      auto poll = server->Healthcheck(&impl->pool, limit);
      (void)co_await std::move(poll);
    } catch (const std::exception& e) {
      log::Error(fmt::format("Health check of server {} failed", server->Number),
                 {{"error", e.what()}});
    }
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
}

}  // namespace

HealthMonitor::HealthMonitor(MonitorSettings settings, size_t instances)
    : impl_(std::make_shared<Impl>(settings, instances)) {
  impl_->thread = std::thread([raw = impl_.get()] { RunLoop(raw->ioc, "Health monitor failed"); });
}

HealthMonitor::~HealthMonitor() {
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const MonitorSettings& HealthMonitor::settings() const { return impl_->settings; }

void HealthMonitor::Watch(Server& server) {
  const PollSchedule schedule(impl_->epoch, impl_->settings.interval,
                              static_cast<size_t>(std::max<int64_t>(server.Number, 0)),
                              impl_->instances);
  net::co_spawn(impl_->ioc, WatchLoop(impl_.get(), &server, schedule), net::detached);
}

}  // namespace msup::core
