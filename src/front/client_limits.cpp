#include "front/client_limits.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "util/log.h"

namespace msup::front {

uint64_t DescriptorReserve(uint64_t open_file_limit) {
  return std::max<uint64_t>(256, open_file_limit / 4);
}

size_t DefaultMaxConnections(std::optional<uint64_t> open_file_limit) {
  if (!open_file_limit) return kMaxConnectionsCeiling;
  const uint64_t reserve = DescriptorReserve(*open_file_limit);
  const uint64_t left = *open_file_limit > reserve ? *open_file_limit - reserve : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(left / 2, 1, kMaxConnectionsCeiling));
}

size_t ShareOf(size_t total) { return std::min(total, std::max<size_t>(total / 16, 32)); }

std::string ClientKey(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

struct AdmissionCounter::Slot::State {
  State(size_t total_limit, size_t key_limit) : total(total_limit), per_key(key_limit) {}

  void Give(const std::string& key) {
    std::lock_guard lock(mu);
    --held;
    auto found = by_key.find(key);
    if (found != by_key.end() && --found->second == 0) by_key.erase(found);
  }

  const size_t total;
  const size_t per_key;
  mutable std::mutex mu;
  size_t held = 0;                                 // Guarded by mu.
  std::unordered_map<std::string, size_t> by_key;  // Guarded by mu; no entry holds 0.
};

AdmissionCounter::Slot::~Slot() {
  if (counter_) counter_->Give(key_);
}

AdmissionCounter::Slot::Slot(Slot&& other) noexcept
    : counter_(std::move(other.counter_)), key_(std::move(other.key_)) {
  other.counter_.reset();
}

AdmissionCounter::Slot& AdmissionCounter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (counter_) counter_->Give(key_);
    counter_ = std::move(other.counter_);
    key_ = std::move(other.key_);
    other.counter_.reset();
  }
  return *this;
}

AdmissionCounter::AdmissionCounter(size_t total, size_t per_key)
    : state_(std::make_shared<Slot::State>(total, per_key)) {}

AdmissionCounter::Refusal AdmissionCounter::TryTake(const std::string& key, Slot& slot) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->held >= state_->total) return Refusal::kTotal;
    auto [entry, added] = state_->by_key.try_emplace(key, 0);
    if (entry->second >= state_->per_key) {
      if (added) state_->by_key.erase(entry);
      return Refusal::kShare;
    }
    ++entry->second;
    ++state_->held;
  }
  Slot taken;
  taken.counter_ = state_;
  taken.key_ = key;
  slot = std::move(taken);
  return Refusal::kNone;
}

size_t AdmissionCounter::Held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

size_t AdmissionCounter::HeldBy(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  auto found = state_->by_key.find(key);
  return found == state_->by_key.end() ? 0 : found->second;
}

size_t AdmissionCounter::Total() const { return state_->total; }
size_t AdmissionCounter::PerKey() const { return state_->per_key; }

void RefusalLog::Refused(std::string_view why) {
  std::lock_guard lock(mu_);
  ++since_last_;
  auto now = std::chrono::steady_clock::now();
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < kInterval) return;
  log::Error(message_, {{"error", std::string(why)}, {"closed", std::to_string(since_last_)}});
  last_ = now;
  since_last_ = 0;
}

}  // namespace msup::front
