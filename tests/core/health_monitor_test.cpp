// The health monitor: when each instance is polled, which unanswered polls count towards a
// restart as hung (on a clock the test sets), and polls that run with no page being served.

#include "core/health_monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "core/health_polls.h"
#include "core/name_registry.h"
#include "support/fake_instance.h"
#include "support/supervisor_process.h"

namespace msup::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const Clock::time_point kEpoch = Clock::time_point() + std::chrono::hours(1000);

TEST(PollSchedule, SpreadsTheInstancesOverTheInterval) {
  // Four instances at one second: a poll every 250 ms, each instance on its own quarter.
  for (size_t index = 0; index < 4; ++index) {
    SCOPED_TRACE(index);
    PollSchedule schedule(kEpoch, seconds(1), index, 4);
    const Clock::time_point first = kEpoch + milliseconds(250) * index;
    EXPECT_EQ(schedule.AtOrAfter(kEpoch), first);
    EXPECT_EQ(schedule.AtOrAfter(first), first) << "a slot that is now is taken";
    EXPECT_EQ(schedule.After(first), first + seconds(1));
    EXPECT_EQ(schedule.AtOrAfter(first + milliseconds(1)), first + seconds(1));
  }
}

TEST(PollSchedule, AnInstanceStartedLateJoinsItsNextSlot) {
  PollSchedule schedule(kEpoch, seconds(5), 1, 2);  // slots at 2.5 s, 7.5 s, 12.5 s ...
  // Start-up ended at 40.1 s: its first poll at 42.5 s, then every 5 s.
  const auto first = schedule.AtOrAfter(kEpoch + milliseconds(40100));
  EXPECT_EQ(first, kEpoch + milliseconds(42500));
  // A poll that ran long (until 44 s) skips no slot it could still keep.
  EXPECT_EQ(schedule.After(kEpoch + seconds(44)), kEpoch + milliseconds(47500));
  // A single instance, and an index past the count, still land on the grid.
  EXPECT_EQ(PollSchedule(kEpoch, seconds(1), 0, 1).After(kEpoch + milliseconds(1500)),
            kEpoch + seconds(2));
  EXPECT_EQ(PollSchedule(kEpoch, seconds(1), 0, 0).AtOrAfter(kEpoch), kEpoch);
}

TEST(MonitorPollLimit, NeverBeyondTheIntervalOrThePagePollBound) {
  EXPECT_EQ(MonitorPollLimit(milliseconds(500)), milliseconds(500));
  EXPECT_EQ(MonitorPollLimit(seconds(1)), seconds(1));
  EXPECT_EQ(MonitorPollLimit(seconds(30)), kPagePollTimeout);
}

HealthPollRecord Answer(WallClock::time_point at, bool ok = true) {
  HealthPollRecord poll;
  poll.at = at;
  poll.answered = true;
  poll.ok = ok;
  return poll;
}

HealthPollRecord NoAnswer(WallClock::time_point at) {
  HealthPollRecord poll;
  poll.at = at;
  poll.error = "health check: timed out";
  return poll;
}

// Which polls count towards a restart as hung, and when the count starts again.
TEST(HungInstance, CountsOnlyUnansweredPollsOfAnInstanceThatShouldAnswer) {
  const auto t0 = WallClock::now();
  InstanceStatusCell cell(2, "http://127.0.0.1:9000");
  cell.Started(100);
  // Starting: no answer yet is no failure.
  cell.Polled(NoAnswer(t0));
  EXPECT_EQ(cell.Snapshot().failed_polls, 0);
  cell.Polled(Answer(t0));
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kHealthy);

  cell.Polled(NoAnswer(t0 + seconds(1)));
  cell.Polled(NoAnswer(t0 + seconds(2)));
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kUnhealthy);
  EXPECT_FALSE(IsHung(cell.Snapshot(), 3));
  // An answer that is not OK still answers: the count starts again.
  cell.Polled(Answer(t0 + seconds(3), /*ok=*/false));
  EXPECT_EQ(cell.Snapshot().failed_polls, 0);
  for (int k = 4; k <= 6; ++k) cell.Polled(NoAnswer(t0 + seconds(k)));
  EXPECT_EQ(cell.Snapshot().failed_polls, 3);
  EXPECT_TRUE(IsHung(cell.Snapshot(), 3));
  EXPECT_FALSE(IsHung(cell.Snapshot(), 4));
  EXPECT_FALSE(IsHung(cell.Snapshot(), 0)) << "restart_after 0: never";

  // Restarted: the new process starts counting afresh, and not while it is starting.
  cell.Crashed("signal: killed");
  EXPECT_FALSE(IsHung(cell.Snapshot(), 3));
  cell.Started(101);
  for (int k = 7; k <= 12; ++k) cell.Polled(NoAnswer(t0 + seconds(k)));
  EXPECT_EQ(cell.Snapshot().state, InstanceState::kRestarting);
  EXPECT_EQ(cell.Snapshot().failed_polls, 0);
  // ... unless it has had as long as start-up gives the first process.
  const auto late = cell.Snapshot().started_at + kStartDeadline;
  cell.Polled(NoAnswer(late));
  cell.Polled(NoAnswer(late + seconds(1)));
  EXPECT_EQ(cell.Snapshot().failed_polls, 2);

  // Backing off or stopped: no process, nothing counts.
  cell.Crashed("exit status 1");
  cell.BackingOff(WallClock::now() + seconds(4));
  cell.Polled(NoAnswer(late + seconds(2)));
  EXPECT_EQ(cell.Snapshot().failed_polls, 0);
  cell.Stopped(std::nullopt);
  cell.Polled(NoAnswer(late + seconds(3)));
  EXPECT_FALSE(IsHung(cell.Snapshot(), 1));
}

// With no page served at all, the monitor keeps polling each instance on its schedule: the
// status shows every answer, and an instance that stops answering shows that too.
TEST(HealthMonitor, PollsWithoutAnyPage) {
  testing::FakeInstance instance(boost::beast::http::status::ok, "application/json",
                                 R"({"OK":true,"ServerID":"m1","ServerName":"Monitored"})");
  NameRegistry names;
  boost::asio::io_context ioc;
  auto server = NewServer(ioc.get_executor(),
                          {.number = 0, .proxy_address = "http://" + instance.Address()}, names);
  ASSERT_TRUE(server);
  auto work = boost::asio::make_work_guard(ioc);
  std::thread runner([&ioc] { ioc.run(); });
  auto last_poll = [&] { return (*server)->Status().last_poll; };
  {
    HealthMonitor monitor(ioc.get_executor(), {milliseconds(100), 3}, 1);
    monitor.Watch(**server);
    EXPECT_TRUE(testing::WaitUntil([&] { return instance.RequestCount() >= 3; }, seconds(20)));
    auto poll = last_poll();
    ASSERT_TRUE(poll);
    EXPECT_TRUE(poll->answered);
    ASSERT_TRUE(poll->answer);
    EXPECT_EQ(poll->answer->ServerName, "Monitored");
    EXPECT_EQ(names.Lookup("m1"), "Monitored");

    // A hung instance: each poll ends at its bound (the interval here), none answers.
    instance.SetDelay(std::chrono::hours(1));
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          auto now = last_poll();
          return now && !now->answered && !now->answer;
        },
        seconds(20)));
  }
  // The monitor is gone: nothing more reaches the instance.
  std::this_thread::sleep_for(milliseconds(300));
  const int after = instance.RequestCount();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(instance.RequestCount(), after);
  work.reset();
  ioc.stop();
  runner.join();
}

}  // namespace
}  // namespace msup::core
