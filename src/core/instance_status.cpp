#include "core/instance_status.h"

#include <utility>

namespace msup::core {

std::string_view StateName(InstanceState state) {
  switch (state) {
    case InstanceState::kStarting:
      return "starting";
    case InstanceState::kHealthy:
      return "healthy";
    case InstanceState::kUnhealthy:
      return "unhealthy";
    case InstanceState::kRestarting:
      return "restarting";
    case InstanceState::kBackingOff:
      return "backing off";
    case InstanceState::kStopped:
      return "stopped";
    case InstanceState::kFailed:
      return "failed";
    case InstanceState::kStoppedByRequest:
      return "stopped (by request)";
    case InstanceState::kUpdating:
      return "updating";
  }
  return "unknown";
}

InstanceStatusCell::InstanceStatusCell(int64_t number, std::string address,
                                       portutil::GamePorts game_ports) {
  status_.number = number;
  status_.address = std::move(address);
  status_.game_ports = game_ports;
}

InstanceStatus InstanceStatusCell::Snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

int64_t InstanceStatusCell::Restarts() const {
  std::lock_guard lock(mu_);
  return status_.restarts;
}

void InstanceStatusCell::Started(int pid) {
  std::lock_guard lock(mu_);
  bool after_crash =
      status_.state == InstanceState::kRestarting || status_.state == InstanceState::kBackingOff;
  // Started again after it stayed down (a start on request): one more process after the first.
  if (status_.state == InstanceState::kStopped || status_.state == InstanceState::kFailed ||
      status_.state == InstanceState::kStoppedByRequest ||
      status_.state == InstanceState::kUpdating) {
    status_.restarts += 1;
  }
  status_.state = after_crash ? InstanceState::kRestarting : InstanceState::kStarting;
  status_.pid = pid;
  status_.started_at = WallClock::now();
  status_.failed_polls = 0;
}

void InstanceStatusCell::Crashed(std::string exit) {
  std::lock_guard lock(mu_);
  status_.state = InstanceState::kRestarting;
  status_.pid = 0;
  status_.restarts += 1;
  status_.failed_polls = 0;
  status_.last_exit = std::move(exit);
  status_.last_exit_at = WallClock::now();
}

void InstanceStatusCell::BackingOff(WallClock::time_point next_start) {
  std::lock_guard lock(mu_);
  status_.state = InstanceState::kBackingOff;
  status_.pid = 0;
  status_.failed_polls = 0;
  status_.next_start = next_start;
}

void InstanceStatusCell::Stopped(std::optional<std::string> exit, InstanceState as) {
  std::lock_guard lock(mu_);
  status_.state = as;
  status_.pid = 0;
  status_.failed_polls = 0;
  if (exit) {
    status_.last_exit = std::move(*exit);
    status_.last_exit_at = WallClock::now();
  }
}

void InstanceStatusCell::Failed(std::string error) {
  std::lock_guard lock(mu_);
  status_.state = InstanceState::kFailed;
  status_.pid = 0;
  status_.failed_polls = 0;
  status_.failure = std::move(error);
}

HealthChange InstanceStatusCell::Polled(HealthPollRecord poll) {
  std::lock_guard lock(mu_);
  const bool ok = poll.answered && poll.ok;
  const bool answered = poll.answered;
  const WallClock::time_point at = poll.at;
  if (answered) status_.server_id = poll.server_id;
  status_.last_poll = std::move(poll);
  if (status_.pid == 0) return HealthChange::kNone;  // a poll that raced an exit changes nothing
  // A process that should answer by now: one that answered OK since it started, or a restarted
  // one that has had as long as start-up gives the first.
  const bool should_answer =
      status_.state == InstanceState::kHealthy || status_.state == InstanceState::kUnhealthy ||
      (status_.state == InstanceState::kRestarting && at - status_.started_at >= kStartDeadline);
  if (answered) {
    status_.failed_polls = 0;
  } else if (should_answer) {
    status_.failed_polls += 1;
  }
  switch (status_.state) {
    case InstanceState::kStarting:
    case InstanceState::kRestarting:
      if (ok) status_.state = InstanceState::kHealthy;
      break;
    case InstanceState::kHealthy:
      if (!ok) {
        status_.state = InstanceState::kUnhealthy;
        return HealthChange::kLost;
      }
      break;
    case InstanceState::kUnhealthy:
      if (ok) {
        status_.state = InstanceState::kHealthy;
        return HealthChange::kRegained;
      }
      break;
    default:
      break;
  }
  return HealthChange::kNone;
}

}  // namespace msup::core
