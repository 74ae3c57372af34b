#pragma once
// The server-name registry: server identifier -> display name, filled by health-check polls.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace msup::core {

// Safe for concurrent use. Each identifier belongs to the instance that reported it last, and
// each instance keeps only its newest identifiers: at most kMaxIdsPerInstance, and an older one
// only until it has gone unreported for kOldIdLifetime. So an instance that reports a new
// identifier with every poll holds a few entries, not one per poll.
class NameRegistry {
 public:
  // Pages written under an earlier identifier of an instance (one whose identifier changed)
  // keep showing its name for a while.
  static constexpr size_t kMaxIdsPerInstance = 8;
  static constexpr auto kOldIdLifetime = std::chrono::minutes(10);

  // Registers `name` under `server_id` as `instance` (its address) reported it at `now`.
  // Exclusive lock.
  void Set(std::string_view instance, const std::string& server_id, const std::string& name,
           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::optional<std::string> Lookup(const std::string& server_id) const;  // shared lock
  size_t Size() const;                                                    // shared lock

 private:
  struct Entry {
    std::string name;
    std::string instance;
    std::chrono::steady_clock::time_point reported;
  };
  // Drops `server_id` from the list of `instance`.
  void Unlist(const std::string& instance, const std::string& server_id);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> names_;  // Guarded by mu_.
  // Per instance its identifiers in names_, newest first. Guarded by mu_.
  std::unordered_map<std::string, std::deque<std::string>> by_instance_;
};

}  // namespace msup::core
