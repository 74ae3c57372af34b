#include "core/name_registry.h"

#include <algorithm>
#include <mutex>

namespace msup::core {

void NameRegistry::Unlist(const std::string& instance, const std::string& server_id) {
  auto found = by_instance_.find(instance);
  if (found == by_instance_.end()) return;
  std::erase(found->second, server_id);
  if (found->second.empty()) by_instance_.erase(found);
}

void NameRegistry::Set(std::string_view instance, const std::string& server_id,
                       const std::string& name, std::chrono::steady_clock::time_point now) {
  std::unique_lock lock(mu_);
  std::string owner(instance);
  auto [entry, added] = names_.try_emplace(server_id);
  if (!added) Unlist(entry->second.instance, server_id);
  entry->second = Entry{name, owner, now};
  auto& ids = by_instance_[owner];
  ids.push_front(server_id);
  // The newest stays whatever its age; older ones go beyond the count or once unreported for
  // long enough.
  for (size_t k = ids.size(); k-- > 1;) {
    auto old = names_.find(ids[k]);
    if (k >= kMaxIdsPerInstance || now - old->second.reported >= kOldIdLifetime) {
      names_.erase(old);
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
}

std::optional<std::string> NameRegistry::Lookup(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = names_.find(server_id);
  if (it == names_.end()) return std::nullopt;
  return it->second.name;
}

size_t NameRegistry::Size() const {
  std::shared_lock lock(mu_);
  return names_.size();
}

}  // namespace msup::core
