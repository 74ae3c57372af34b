#pragma once
// Permission groups: the group record as stored in groups/<id>.json of the shared folder and the
// reserved group identifiers. The registry is in group_registry.h, the watcher task that keeps a
// registry current in groups_watcher.h.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

#include "store/timestamp.h"
#include "store/uuid.h"
#include "util/error.h"

namespace msup::store {

using GroupID = Uuid;
// "category.permission" or "namespace.category.permission", e.g. "accounts.manage".
using Permission = std::string;

struct GroupPermissions {
  std::set<Permission> Permissions;  // JSON: {"key": {}, ...} sorted by key
  GroupID ID{};                      // JSON: array of 16 numbers
};

struct Group {
  Timestamp Created;
  Timestamp Updated;
  Timestamp Deleted;  // zero for a live group
  std::string Name;
  std::string Description;
  bool EditLocked = false;
  bool DeleteLocked = false;
  std::shared_ptr<GroupPermissions> Permissions;  // null when the file has none
};

nlohmann::ordered_json EncodeGroup(const Group& group);
// Lenient like every record read: members ignore letter case, unknown ones are ignored.
Result<Group> DecodeGroup(const nlohmann::ordered_json& json);

// Reserved identifiers.
inline constexpr GroupID kNoAccessGroupID{};
extern const GroupID kPublicGroupID;  // cb1cddec-b92e-4d8f-8df6-54a631423aed
extern const GroupID kReadGroupID;    // 7fc6d5fb-667c-4090-a8f2-8958b8df80e2
extern const GroupID kWriteGroupID;   // fae55810-6883-4d64-ac9b-6cb89778d236
extern const GroupID kDeleteGroupID;  // 85796389-a56f-4e7b-a6b8-b43c4aea86c1
extern const GroupID kAdminGroupID;   // 54ef7d2f-f47e-436a-8c47-07f0a7749c24

}  // namespace msup::store
