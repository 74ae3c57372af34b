// The instance state model: which events move an instance between states.

#include "core/instance_status.h"

#include <gtest/gtest.h>

namespace msup::core {
namespace {

HealthPollRecord Poll(bool ok) {
  HealthPollRecord poll;
  poll.at = WallClock::now();
  poll.answered = true;
  poll.ok = ok;
  poll.server_id = "id-1";
  return poll;
}

TEST(InstanceStatus, FollowsTheLifeOfAnInstance) {
  InstanceStatusCell cell(3, "http://127.0.0.1:9000");
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kStarting);
  cell.Started(100);
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kStarting);
  cell.Polled(Poll(false));  // not OK yet while starting: still starting
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kStarting);
  EXPECT_EQ(cell.Polled(Poll(true)), HealthChange::kNone) << "starting to healthy is no change";
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kHealthy);
  EXPECT_EQ(cell.Snapshot().server_id, "id-1");
  HealthPollRecord failed;
  failed.error = "connection refused";
  EXPECT_EQ(cell.Polled(failed), HealthChange::kLost) << "healthy to unhealthy is told once";
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kUnhealthy);
  EXPECT_EQ(cell.Polled(failed), HealthChange::kNone) << "still unhealthy: not told again";
  EXPECT_EQ(cell.Snapshot().server_id, "id-1");  // kept from the last answer
  EXPECT_EQ(cell.Polled(Poll(true)), HealthChange::kRegained) << "healthy again is told once";
  EXPECT_EQ(cell.Polled(Poll(true)), HealthChange::kNone);

  cell.Crashed("exit status 2");
  auto crashed = cell.Snapshot();
  EXPECT_EQ(crashed.state, InstanceState::kRestarting);
  EXPECT_EQ(crashed.pid, 0);
  EXPECT_EQ(crashed.restarts, 1);
  EXPECT_EQ(crashed.last_exit, "exit status 2");
  cell.Polled(Poll(true));  // a poll that raced the exit changes no state
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kRestarting);

  auto next = WallClock::now() + std::chrono::seconds(4);
  cell.BackingOff(next);
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kBackingOff);
  EXPECT_EQ(cell.Snapshot().next_start, next);
  cell.Started(101);  // started again after a crash: restarting until an OK poll
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kRestarting);
  EXPECT_EQ(cell.Snapshot().pid, 101);
  cell.Polled(Poll(true));
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kHealthy);

  cell.Crashed("signal: killed");
  cell.Failed("fork: resource temporarily unavailable");
  auto failed_state = cell.Snapshot();
  EXPECT_EQ(failed_state.state, InstanceState::kFailed);
  EXPECT_EQ(failed_state.restarts, 2);
  EXPECT_EQ(failed_state.last_exit, "signal: killed");
  EXPECT_EQ(failed_state.failure, "fork: resource temporarily unavailable");
}

TEST(InstanceStatus, StoppedIsFinal) {
  InstanceStatusCell cell(0, "");
  cell.Started(7);
  cell.Stopped("exit status 0");
  cell.Polled(Poll(true));
  auto status = cell.Snapshot();
  EXPECT_EQ(status.state, InstanceState::kStopped);
  EXPECT_EQ(status.restarts, 0);
  EXPECT_EQ(status.last_exit, "exit status 0");
}

TEST(InstanceStatus, StateNamesAreThePageTexts) {
  EXPECT_EQ(StateName(InstanceState::kBackingOff), "backing off");
  EXPECT_EQ(StateName(InstanceState::kRestarting), "restarting");
  EXPECT_EQ(StateName(InstanceState::kFailed), "failed");
}

}  // namespace
}  // namespace msup::core
