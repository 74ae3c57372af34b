#include "core/restart_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace msup::core {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Clock = RestartPolicy::Clock;

// One event of a series: a process that ran `ran` and crashed, or a failed restart.
struct Step {
  enum Kind { kCrash, kTransientStartFailure, kLastingStartFailure } kind;
  Clock::duration ran{};
  // What the policy decides.
  bool restart;
  Clock::duration delay;
  int64_t crashes_in_a_row;
};

struct SeriesCase {
  const char* name;
  RestartSettings settings;
  std::vector<Step> steps;
};

constexpr auto kQuick = seconds(2);
const RestartSettings kDefault{};
const RestartSettings kBackoff{true, seconds(60)};
const RestartSettings kBackoffCap5{true, seconds(5)};

const SeriesCase kSeries[] = {
    {"DefaultRestartsAtOnceEveryTime",
     kDefault,
     {{Step::kCrash, kQuick, true, {}, 1},
      {Step::kCrash, kQuick, true, {}, 2},
      {Step::kCrash, kQuick, true, {}, 3},
      {Step::kCrash, kQuick, true, {}, 4}}},
    {"DefaultEndsOnAnyFailedRestart",
     kDefault,
     {{Step::kCrash, kQuick, true, {}, 1}, {Step::kTransientStartFailure, {}, false, {}, 2}}},
    {"BackoffDoublesFromOneSecondAfterTheFirstRestart",
     kBackoff,
     {{Step::kCrash, kQuick, true, {}, 1},
      {Step::kCrash, kQuick, true, seconds(1), 2},
      {Step::kCrash, kQuick, true, seconds(2), 3},
      {Step::kCrash, kQuick, true, seconds(4), 4},
      {Step::kCrash, kQuick, true, seconds(8), 5}}},
    {"BackoffStopsAtTheMaximum",
     kBackoffCap5,
     {{Step::kCrash, kQuick, true, {}, 1},
      {Step::kCrash, kQuick, true, seconds(1), 2},
      {Step::kCrash, kQuick, true, seconds(2), 3},
      {Step::kCrash, kQuick, true, seconds(4), 4},
      {Step::kCrash, kQuick, true, seconds(5), 5},
      {Step::kCrash, kQuick, true, seconds(5), 6}}},
    {"ACrashAfterAMinuteRestartsAtOnceButKeepsTheSeries",
     kBackoff,
     {{Step::kCrash, kQuick, true, {}, 1},
      {Step::kCrash, kQuick, true, seconds(1), 2},
      {Step::kCrash, minutes(5), true, {}, 3},
      {Step::kCrash, kQuick, true, seconds(2), 4}}},
    {"TenMinutesOfRunningResetsTheSeries",
     kBackoff,
     {{Step::kCrash, kQuick, true, {}, 1},
      {Step::kCrash, kQuick, true, seconds(1), 2},
      {Step::kCrash, kQuick, true, seconds(2), 3},
      {Step::kCrash, minutes(10), true, {}, 1},
      {Step::kCrash, kQuick, true, seconds(1), 2}}},
    {"TransientStartFailureIsRetriedWithTheSameBackoff",
     kBackoff,
     {{Step::kCrash, kQuick, true, {}, 1},
      {Step::kTransientStartFailure, {}, true, seconds(1), 2},
      {Step::kTransientStartFailure, {}, true, seconds(2), 3},
      {Step::kCrash, kQuick, true, seconds(4), 4}}},
    {"LastingStartFailureEndsEvenWithBackoff",
     kBackoff,
     {{Step::kCrash, kQuick, true, {}, 1}, {Step::kLastingStartFailure, {}, false, {}, 2}}},
    {"ZeroMaximumNeverWaits",
     {true, seconds(0)},
     {{Step::kCrash, kQuick, true, {}, 1}, {Step::kCrash, kQuick, true, {}, 2}}},
    {"HugeMaximumDoesNotOverflow",
     {true, std::chrono::nanoseconds::max()},
     {{Step::kCrash, kQuick, true, {}, 1},
      {Step::kCrash, kQuick, true, seconds(1), 2},
      {Step::kCrash, kQuick, true, seconds(2), 3}}},
};

class RestartPolicySeries : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(RestartPolicySeries, DecidesEachStep) {
  const SeriesCase& series = GetParam();
  RestartPolicy policy(series.settings);
  Clock::time_point now{};
  for (size_t i = 0; i < series.steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = series.steps[i];
    RestartDecision decision;
    if (step.kind == Step::kCrash) {
      decision = policy.Crashed(now, now + step.ran);
      now += step.ran;
    } else {
      decision = policy.StartFailed(step.kind == Step::kTransientStartFailure);
    }
    EXPECT_EQ(decision.restart, step.restart);
    EXPECT_EQ(decision.delay, step.delay);
    EXPECT_EQ(decision.crashes_in_a_row, step.crashes_in_a_row);
    // A loop is a crash again soon after a start, whatever the policy does about it.
    EXPECT_EQ(decision.crash_loop,
              step.kind == Step::kCrash && step.ran < kQuickCrash && step.crashes_in_a_row >= 2);
    now += decision.delay;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartPolicySeries, ::testing::ValuesIn(kSeries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RestartPolicy, LongSeriesStaysAtTheMaximum) {
  RestartPolicy policy({true, seconds(60)});
  Clock::time_point now{};
  RestartDecision last;
  for (int i = 0; i < 10000; ++i) last = policy.Crashed(now, now + kQuick);
  EXPECT_EQ(last.delay, seconds(60));
  EXPECT_EQ(last.crashes_in_a_row, 10000);
}

}  // namespace
}  // namespace msup::core
