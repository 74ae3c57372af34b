#include "core/restart_policy.h"

#include <algorithm>

namespace msup::core {

RestartDecision RestartPolicy::Crashed(Clock::time_point started, Clock::time_point ended) {
  const auto ran = ended - started;
  if (ran >= kBackoffReset) {
    crashes_in_a_row_ = 0;
    doublings_ = 0;
  }
  const bool quick = ran < kQuickCrash;
  RestartDecision decision = Next(quick);
  decision.crash_loop = quick && decision.crashes_in_a_row >= 2;
  return decision;
}

RestartDecision RestartPolicy::StartFailed(bool transient) {
  if (!settings_.backoff || !transient) {
    ++crashes_in_a_row_;
    return {false, {}, crashes_in_a_row_};
  }
  // A start that did not happen is as quick as a crash can be.
  return Next(true);
}

RestartDecision RestartPolicy::Next(bool quick) {
  ++crashes_in_a_row_;
  RestartDecision decision{true, {}, crashes_in_a_row_};
  // The first failure of a series restarts at once; so does one after a long enough run.
  if (!settings_.backoff || !quick || crashes_in_a_row_ < 2) return decision;

  const Clock::duration cap = std::max<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(settings_.max_delay), Clock::duration::zero());
  Clock::duration delay = kFirstDelay;
  // Doubling stops at the cap, so neither the count nor the duration can overflow.
  for (int i = 0; i < doublings_ && delay < cap; ++i) delay *= 2;
  delay = std::min(delay, cap);
  if (delay < cap) ++doublings_;
  decision.delay = delay;
  return decision;
}

}  // namespace msup::core
