#pragma once
// The group registry: permission groups by identifier, as the groups watcher and the store's
// group operations last saw them. Its owner hands it to whoever reads or fills it.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "store/groups.h"

namespace msup::store {

// Safe for concurrent use from any thread. An entry is replaced as a whole and never removed;
// entries are immutable, so a reader sees either the old or the new record of a group.
class GroupRegistry {
 public:
  GroupRegistry() = default;
  GroupRegistry(const GroupRegistry&) = delete;
  GroupRegistry& operator=(const GroupRegistry&) = delete;

  // Stores a copy of `group` under its identifier, replacing the previous entry. Ignored when
  // the group has no permission set (it then has no identifier).
  void Register(const Group& group);
  // The entry for `id`, or null.
  std::shared_ptr<const Group> Lookup(const GroupID& id) const;
  // "No Access" for the No Access identifier, "Unknown" without an entry, else the entry's Name.
  std::string Name(const GroupID& id) const;
  // True only for a registered identifier other than No Access whose set holds `permission`.
  bool HasPermission(const GroupID& id, std::string_view permission) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<GroupID, std::shared_ptr<const Group>> groups_;  // guarded by mu_
};

}  // namespace msup::store
