#pragma once
// The health monitor: polls every instance on a schedule of its own, so that the status page,
// the metrics, the notifications and the server switcher know how each instance is doing
// without a browser, and restarts an instance that stops answering (when servers.yml asks).

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/instance_status.h"
#include "core/server.h"

namespace msup::core {

// servers.yml's health section, once read.
struct MonitorSettings {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
  // Unanswered polls in a row after which a running instance is restarted as hung; 0: never.
  int64_t restart_after = 0;
};

// When instance `index` of `count` is polled: on a grid shared by all instances, one slot per
// `interval`, each instance's slots shifted by index/count of an interval from `epoch`, so that
// the polls of many instances spread evenly over the interval instead of falling together.
class PollSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  PollSchedule(Clock::time_point epoch, Clock::duration interval, size_t index, size_t count);

  // The first slot at or after `t`.
  Clock::time_point AtOrAfter(Clock::time_point t) const;
  // The first slot after `t`.
  Clock::time_point After(Clock::time_point t) const;

 private:
  Clock::time_point first_;  // the instance's first slot
  Clock::duration interval_;
};

// How long one monitor poll may take: its interval, and never more than a page poll may
// (kPagePollTimeout), so that a poll always ends before the instance's next slot.
std::chrono::steady_clock::duration MonitorPollLimit(std::chrono::steady_clock::duration interval);

// True when `status` asks for a restart as hung: `restart_after` (> 0) polls in a row went
// unanswered by a process that should answer (InstanceStatus::failed_polls).
bool IsHung(const InstanceStatus& status, int64_t restart_after);

// The monitor of one supervisor. Its polls run on the executor it is given, which must be a
// single-threaded loop (every step of a poll on one thread costs about half the CPU of the same
// poll on a strand of a loop that several threads run), over kept-alive connections of their own,
// and record their results in each instance's status (as every poll does); they write the name
// registry too. Destroying the monitor starts no more polls; one under way ends within its bound.
class HealthMonitor {
 public:
  // `instances` is how many instances the schedule spreads the polls over.
  HealthMonitor(boost::asio::any_io_executor executor, MonitorSettings settings, size_t instances);
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  const MonitorSettings& settings() const;

  // Polls `server` on its schedule from now on (its first slot at or after now), and restarts it
  // as hung (Server::Restart with kHung, logged as "Server: N did not answer K health checks in
  // a row; restarting") when IsHung says so. `server` must outlive the monitor. Safe from any
  // thread.
  void Watch(Server& server);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace msup::core
