#include "core/name_registry.h"

#include <mutex>

namespace msup::core {

void NameRegistry::Set(const std::string& server_id, const std::string& name) {
  std::unique_lock lock(mu_);
  names_[server_id] = name;
}

std::optional<std::string> NameRegistry::Lookup(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = names_.find(server_id);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace msup::core
