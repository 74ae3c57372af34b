#pragma once
// The two limits that keep webhooks quiet during a storm: one message per instance and event
// kind per interval (later events counted into the next message), and one logged failure per
// URL per interval. Pure: the caller supplies the time.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace msup::notify {

constexpr auto kNotifyInterval = std::chrono::minutes(1);

class EventGate {
 public:
  using Clock = std::chrono::steady_clock;

  // The count that a message sent now stands for (the events held back since the last message
  // of this instance and kind, plus this one), or nullopt when this event is held back.
  std::optional<int64_t> Admit(int64_t number, const std::string& event, Clock::time_point now);

 private:
  struct Slot {
    Clock::time_point last_sent;
    int64_t held = 0;
  };
  std::map<std::pair<int64_t, std::string>, Slot> slots_;
};

class FailureLogGate {
 public:
  using Clock = std::chrono::steady_clock;

  // True when a failure of `url` should be logged now: the first one, or the first after the
  // interval since the last logged one.
  bool ShouldLog(const std::string& url, Clock::time_point now);

 private:
  std::map<std::string, Clock::time_point> last_logged_;
};

}  // namespace msup::notify
