/*
 * Keeps permission groups in memory by identifier, written under an exclusive lock and read under
 * a shared one. Name and HasPermission go through Lookup, which hands out shared ownership, so a
 * reader can go on using a record after the lock is released or the entry replaced.
 */
#include "store/group_registry.h"

#include <mutex>

namespace msup::store {

void GroupRegistry::Register(const Group& group) {
  if (!group.Permissions) return;
  // A deep copy, so that later changes to the caller's record never reach the registry.
  auto entry = std::make_shared<Group>(group);
  // Copying a Group copies only the pointer to its permission set, so the set needs a copy of its
  // own.
  entry->Permissions = std::make_shared<GroupPermissions>(*group.Permissions);
  std::unique_lock lock(mu_);
  groups_[entry->Permissions->ID] = std::move(entry);
}

std::shared_ptr<const Group> GroupRegistry::Lookup(const GroupID& id) const {
  std::shared_lock lock(mu_);
  auto found = groups_.find(id);
  return found == groups_.end() ? nullptr : found->second;
}

std::string GroupRegistry::Name(const GroupID& id) const {
  if (id == kNoAccessGroupID) return "No Access";
  auto group = Lookup(id);
  return group ? group->Name : "Unknown";
}

bool GroupRegistry::HasPermission(const GroupID& id, std::string_view permission) const {
  if (id == kNoAccessGroupID) return false;
  auto group = Lookup(id);
  return group && group->Permissions &&
         group->Permissions->Permissions.contains(std::string(permission));
}

}  // namespace msup::store
