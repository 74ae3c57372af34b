#include "maintenance/daily_schedule.h"

#include <fmt/chrono.h>

#include <ctime>

namespace msup::maintenance {

std::optional<DailyOccurrence> NextDailyTime(WallClock::time_point now,
                                             const std::vector<config::DailyTime>& times) {
  const std::time_t now_t = WallClock::to_time_t(now);
  const std::tm today = fmt::localtime(now_t);
  std::optional<DailyOccurrence> next;
  // Today's or tomorrow's occurrence is the next one; the day after covers a day that a clock
  // change shortened.
  for (int day = 0; day <= 2; ++day) {
    for (const config::DailyTime& time : times) {
      std::tm local{};
      local.tm_year = today.tm_year;
      local.tm_mon = today.tm_mon;
      local.tm_mday = today.tm_mday + day;  // mktime carries it into the next month
      local.tm_hour = time.Hour;
      local.tm_min = time.Minute;
      local.tm_sec = time.Second;
      local.tm_isdst = -1;  // whichever applies on that day
      const std::time_t at_t = std::mktime(&local);
      if (at_t == static_cast<std::time_t>(-1)) continue;
      const auto at = WallClock::from_time_t(at_t);
      if (at <= now) continue;
      if (!next || at < next->at) next = DailyOccurrence{at, time};
    }
    if (next) break;
  }
  return next;
}

}  // namespace msup::maintenance
