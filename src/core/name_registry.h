#pragma once
// The server-name registry: server identifier -> display name, filled by health-check polls.

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace msup::core {

// Safe for concurrent use. Entries are added or replaced, never removed.
class NameRegistry {
 public:
  void Set(const std::string& server_id, const std::string& name);        // exclusive lock
  std::optional<std::string> Lookup(const std::string& server_id) const;  // shared lock

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> names_;  // Guarded by mu_.
};

}  // namespace msup::core
