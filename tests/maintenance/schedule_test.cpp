// When the daily times come, and when an instance counts as idle.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "maintenance/daily_schedule.h"
#include "maintenance/idle.h"

namespace msup::maintenance {
namespace {

using config::DailyTime;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The moment of a local date and time.
WallClock::time_point Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return WallClock::from_time_t(std::mktime(&tm));
}

TEST(NextDailyTime, TheNextTimeStrictlyAfterNow) {
  const auto now = Local(2026, 6, 10, 4, 59, 30);
  const struct {
    const char* name;
    std::vector<DailyTime> times;
    WallClock::time_point at;
  } cases[] = {
      {"LaterToday", {{5, 0}}, now + seconds(30)},
      {"WithSeconds", {{4, 59, 45}}, now + seconds(15)},
      {"PassedComesTomorrow", {{4, 0}}, Local(2026, 6, 11, 4, 0, 0)},
      {"EarliestOfTheRestOfToday", {{4, 0}, {6, 0}, {23, 0}}, Local(2026, 6, 10, 6, 0, 0)},
      {"NowItselfIsPast", {{4, 59, 30}}, Local(2026, 6, 11, 4, 59, 30)},
      {"MidnightIsTomorrow", {{0, 0}}, Local(2026, 6, 11, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = NextDailyTime(now, c.times);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at, c.at);
  }
  EXPECT_FALSE(NextDailyTime(now, {}));
  // The end of a month carries into the next.
  auto next = NextDailyTime(Local(2026, 6, 30, 23, 0, 0), {{5, 0}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at, Local(2026, 7, 1, 5, 0, 0));
  EXPECT_EQ(next->time, (DailyTime{5, 0}));
}

#ifndef _WIN32
// Local time follows the zone's clock changes: a day of 23 hours still has its 05:00, and a time
// the change skips comes at the equivalent moment after it.
TEST(NextDailyTime, FollowsDaylightSavingChanges) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // 2026-03-29: clocks go from 02:00 to 03:00.
  auto before = Local(2026, 3, 29, 1, 0, 0);
  auto five = NextDailyTime(before, {{5, 0}});
  ASSERT_TRUE(five);
  EXPECT_EQ(five->at - before, hours(3));  // 01:00 -> 05:00 is three hours that day
  auto skipped = NextDailyTime(before, {{2, 30}});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->at - before, minutes(90));  // 02:30 does not exist: 03:30
  ::unsetenv("TZ");
  ::tzset();
}
#endif

TEST(IsIdle, NoEventOrNoDriver) {
  const struct {
    bool in_progress;
    int64_t drivers;
    bool idle;
  } cases[] = {
      {false, 0, true}, {false, 5, true},  // drivers on the server but no event running
      {true, 0, true},                     // an event nobody drives in
      {true, 1, false}, {true, 24, false},
  };
  for (const auto& c : cases) {
    core::HealthCheckResponse answer;
    answer.EventInProgress = c.in_progress;
    answer.NumConnectedDrivers = c.drivers;
    EXPECT_EQ(IsIdle(answer), c.idle) << c.in_progress << " " << c.drivers;
  }
}

}  // namespace
}  // namespace msup::maintenance
