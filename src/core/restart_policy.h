#pragma once
// When an instance that ended with an error starts again: at once, as by default, or after a
// growing pause when servers.yml turns the back-off on. Pure: the caller supplies the times and
// does the waiting.

#include <chrono>
#include <cstdint>

namespace msup::core {

// servers.yml's `restart` section.
struct RestartSettings {
  bool backoff = false;                                           // YAML key restart.backoff
  std::chrono::nanoseconds max_delay = std::chrono::seconds(60);  // YAML key restart.max_delay
};

// An exit this soon after its start counts as a quick crash, which the back-off delays.
constexpr auto kQuickCrash = std::chrono::minutes(1);
// A process that ran this long resets the back-off: its next crash restarts at once.
constexpr auto kBackoffReset = std::chrono::minutes(10);
// The first pause of a crash loop; each further one doubles, up to RestartSettings::max_delay.
constexpr auto kFirstDelay = std::chrono::seconds(1);

// What the supervision does after an exit with an error or a failed restart.
struct RestartDecision {
  bool restart = false;  // false: supervision ends
  // The pause before the next start; zero: at once.
  std::chrono::steady_clock::duration delay{};
  // Unsuccessful ends and failed starts since the last reset, this one included.
  int64_t crashes_in_a_row = 0;
  // The process crashed again within kQuickCrash of its start.
  bool crash_loop = false;
};

class RestartPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RestartPolicy(RestartSettings settings) : settings_(settings) {}

  // A process started at `started` ended with an error at `ended`.
  RestartDecision Crashed(Clock::time_point started, Clock::time_point ended);

  // A restart failed; `transient` when the cause may pass by itself (out of descriptors, out of
  // memory, a busy resource). Without the back-off, or for a lasting cause, supervision ends.
  RestartDecision StartFailed(bool transient);

  // Failures since the last reset.
  int64_t CrashesInARow() const { return crashes_in_a_row_; }

 private:
  // Counts one more failure and gives the pause for a quick one.
  RestartDecision Next(bool quick);

  RestartSettings settings_;
  int64_t crashes_in_a_row_ = 0;
  int doublings_ = 0;  // pauses taken since the last reset
};

}  // namespace msup::core
