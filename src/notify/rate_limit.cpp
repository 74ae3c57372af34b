#include "notify/rate_limit.h"

namespace msup::notify {

std::optional<int64_t> EventGate::Admit(int64_t number, const std::string& event,
                                        Clock::time_point now) {
  auto [it, fresh] = slots_.try_emplace({number, event});
  Slot& slot = it->second;
  if (!fresh && now - slot.last_sent < kNotifyInterval) {
    ++slot.held;
    return std::nullopt;
  }
  int64_t count = slot.held + 1;
  slot.held = 0;
  slot.last_sent = now;
  return count;
}

bool FailureLogGate::ShouldLog(const std::string& url, Clock::time_point now) {
  auto [it, fresh] = last_logged_.try_emplace(url, now);
  if (fresh) return true;
  if (now - it->second < kNotifyInterval) return false;
  it->second = now;
  return true;
}

}  // namespace msup::notify
