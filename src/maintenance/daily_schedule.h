#pragma once
// When a daily time (servers.yml's schedule.restart, schedule.update) next comes, on the
// machine's local clock.

#include <chrono>
#include <optional>
#include <vector>

#include "config/servers_file.h"

namespace msup::maintenance {

using WallClock = std::chrono::system_clock;

// The next time of day after `now` (strictly) among `times`, and which one it is; nullopt when
// `times` is empty. Local time follows the machine's time zone and its daylight-saving rules: a
// time that a clock change skips on some day comes at the equivalent moment after it (02:30 on a
// spring-forward day is 03:30), one that a change repeats comes once.
struct DailyOccurrence {
  WallClock::time_point at;
  config::DailyTime time;
};
std::optional<DailyOccurrence> NextDailyTime(WallClock::time_point now,
                                             const std::vector<config::DailyTime>& times);

}  // namespace msup::maintenance
