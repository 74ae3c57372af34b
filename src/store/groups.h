#pragma once
// Permission groups: the group record as stored in groups/<id>.json of the shared folder, the
// process-wide group registry, and the watcher task that keeps the registry current.

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>

#include "store/timestamp.h"
#include "store/uuid.h"
#include "util/error.h"

namespace msup::store {

class JSONStore;
class Watcher;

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

// The process-wide group registry. Safe for concurrent use; an entry is replaced as a whole and
// never removed. Registered groups are immutable, so readers never see a half-changed group.
void RegisterGroup(const Group& group);  // ignored when the group has no permission set
std::shared_ptr<const Group> LookupGroup(const GroupID& id);
// "No Access" for the No Access identifier, "Unknown" without an entry, else the entry's Name.
std::string GroupName(const GroupID& id);
// True only for a registered identifier other than No Access whose set holds `permission`.
bool GroupHasPermission(const GroupID& id, std::string_view permission);

// Watches groups/ of the store's shared folder every `interval` and reloads the registry with
// ListGroups on every CREATE, WRITE or REMOVE event. Blocks the calling thread: returns an error
// when the watch cannot be set up, else only when the watcher is closed. `watcher`, when given,
// is used in place of a new one (tests close it to end the call).
Result<> watchForGroupChanges(std::shared_ptr<const JSONStore> store,
                              std::chrono::nanoseconds interval,
                              std::shared_ptr<Watcher> watcher = nullptr);

}  // namespace msup::store
