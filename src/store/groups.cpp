/*
 * Converts permission groups to and from JSON and implements the store operations on their files.
 * A read takes the file's JSON through DecodeGroup; a write stamps the record, registers it and
 * then encodes it to disk. Deleting is a write too: it sets a timestamp and leaves the file in
 * place. Listing also feeds the registry, so it serves as the reload step.
 */
#include "store/groups.h"

#include <nlohmann/json.hpp>

#include "store/group_registry.h"
#include "store/json_store.h"
#include "store/paths.h"
#include "store/record_format.h"

namespace msup::store {
namespace {

using nlohmann::ordered_json;

// Dereferences the parse result unchecked, so the text must be a valid UUID; use it for literals
// only.
GroupID MustParse(std::string_view text) { return *ParseUuid(text); }

ordered_json TimeToJson(const Timestamp& t) { return t.Format(); }

// A missing or null member counts as success and leaves `out` untouched, so the record keeps its
// default. The string, boolean and identifier readers below follow the same rule; a value of the
// wrong type is an error.
Result<> TimeFromJson(const ordered_json* j, Timestamp& out) {
  if (j == nullptr || j->is_null()) return Ok();
  if (!j->is_string()) return Error::Format("expected a time string");
  auto parsed = Timestamp::Parse(j->get<std::string>());
  if (!parsed) return parsed.error();
  out = *parsed;
  return Ok();
}

Result<> StringFromJson(const ordered_json* j, std::string& out) {
  if (j == nullptr || j->is_null()) return Ok();
  if (!j->is_string()) return Error::Format("expected a string");
  out = j->get<std::string>();
  return Ok();
}

Result<> BoolFromJson(const ordered_json* j, bool& out) {
  if (j == nullptr || j->is_null()) return Ok();
  if (!j->is_boolean()) return Error::Format("expected true or false");
  out = j->get<bool>();
  return Ok();
}

// Fills the identifier from the front. A shorter array is accepted and leaves the remaining bytes
// as they were: [1, 2] read into a new set gives 1, 2 and then zeros. A number such as 256 or -1
// fails, but the elements before it have already been written to `out`.
Result<> IDFromJson(const ordered_json* j, GroupID& out) {
  if (j == nullptr || j->is_null()) return Ok();
  if (!j->is_array()) return Error::Format("expected an array of 16 numbers");
  size_t i = 0;
  for (const auto& element : *j) {
    if (i >= out.size()) break;  // extra elements are ignored
    if (!element.is_number_integer() || element.get<int64_t>() < 0 ||
        element.get<int64_t>() > 255) {
      return Error::Format("expected a number from 0 to 255");
    }
    out[i++] = static_cast<uint8_t>(element.get<int64_t>());
  }
  return Ok();
}

Result<Group> LoadGroupFile(const JSONStore& store, const std::string& name) {
  auto json = store.decodeFile(store.shared(), "groups/" + name + ".json");
  if (!json) {
    // Only a missing file gets this fixed message; other read failures pass through unchanged.
    if (json.error().IsNotFound()) return Error::Format("rdsk: group not found");
    return json.error();
  }
  return DecodeGroup(*json);
}

}  // namespace

const GroupID kPublicGroupID = MustParse("cb1cddec-b92e-4d8f-8df6-54a631423aed");
const GroupID kReadGroupID = MustParse("7fc6d5fb-667c-4090-a8f2-8958b8df80e2");
const GroupID kWriteGroupID = MustParse("fae55810-6883-4d64-ac9b-6cb89778d236");
const GroupID kDeleteGroupID = MustParse("85796389-a56f-4e7b-a6b8-b43c4aea86c1");
const GroupID kAdminGroupID = MustParse("54ef7d2f-f47e-436a-8c47-07f0a7749c24");

ordered_json EncodeGroup(const Group& group) {
  ordered_json out = ordered_json::object();
  out["Created"] = TimeToJson(group.Created);
  out["Updated"] = TimeToJson(group.Updated);
  out["Deleted"] = TimeToJson(group.Deleted);
  out["Name"] = group.Name;
  out["Description"] = group.Description;
  out["EditLocked"] = group.EditLocked;
  out["DeleteLocked"] = group.DeleteLocked;
  if (!group.Permissions) {
    out["Permissions"] = nullptr;
  } else {
    ordered_json set = ordered_json::object();
    // Each permission becomes a key with an empty object as its value, so a set holding
    // accounts.manage is written as {"accounts.manage": {}}. The std::set supplies the keys in
    // sorted order and ordered_json keeps them that way.
    for (const auto& key : group.Permissions->Permissions) set[key] = ordered_json::object();
    ordered_json id = ordered_json::array();
    for (uint8_t b : group.Permissions->ID) id.push_back(b);
    out["Permissions"] = ordered_json{{"Permissions", set}, {"ID", id}};
  }
  return out;
}

Result<Group> DecodeGroup(const ordered_json& json) {
  Group group;
  // A JSON null is a valid, default group. It has no permission set, so ListGroups skips it and
  // UpsertGroup refuses it.
  if (json.is_null()) return group;
  if (!json.is_object()) return Error::Format("cannot decode group: expected an object");
  // From here `r` carries the first failure: each later reader runs only while it still holds
  // success, and the check at the end adds the common prefix to the message.
  Result<> r = TimeFromJson(FindMember(json, "Created"), group.Created);
  if (r) r = TimeFromJson(FindMember(json, "Updated"), group.Updated);
  if (r) r = TimeFromJson(FindMember(json, "Deleted"), group.Deleted);
  if (r) r = StringFromJson(FindMember(json, "Name"), group.Name);
  if (r) r = StringFromJson(FindMember(json, "Description"), group.Description);
  if (r) r = BoolFromJson(FindMember(json, "EditLocked"), group.EditLocked);
  if (r) r = BoolFromJson(FindMember(json, "DeleteLocked"), group.DeleteLocked);
  const ordered_json* permissions = FindMember(json, "Permissions");
  // Testing `r` first keeps an earlier failure from being overwritten by the identifier's result
  // below. A missing or null member leaves the pointer null, while an empty object yields a set
  // with no permissions and a zero identifier.
  if (r && permissions != nullptr && !permissions->is_null()) {
    if (!permissions->is_object()) return Error::Format("cannot decode group: expected an object");
    auto set = std::make_shared<GroupPermissions>();
    const ordered_json* keys = FindMember(*permissions, "Permissions");
    if (keys != nullptr && !keys->is_null()) {
      if (!keys->is_object()) return Error::Format("cannot decode group: expected an object");
      // Each key maps to an empty record: an object (whose members are ignored, as unknown
      // members always are) or null. Any other value cannot be read.
      for (const auto& [key, value] : keys->items()) {
        if (!value.is_object() && !value.is_null()) {
          return Error::Format("cannot decode group: permission {}: expected an object", key);
        }
        set->Permissions.insert(key);
      }
    }
    r = IDFromJson(FindMember(*permissions, "ID"), set->ID);
    group.Permissions = std::move(set);
  }
  if (!r) return Error::Format("cannot decode group: {}", r.error().message());
  return group;
}

// Changes the caller's record too, by setting Updated. The identifier inside the permission set
// gives both the registry key and the file name, which is why a group without a set is refused
// before anything is touched. The registry takes the record before the file is written, and the
// returned result is that of the write.
Result<> JSONStore::UpsertGroup(Group& group, GroupRegistry& registry) const {
  if (!group.Permissions) return Error::Format("group has no permission set");
  group.Updated = Timestamp::Now();
  registry.Register(group);
  return encodeFile(shared_, "groups/" + FormatUuid(group.Permissions->ID) + ".json",
                    EncodeGroup(group));
}

Result<Group> JSONStore::FindGroupByID(const GroupID& id) const {
  return LoadGroupFile(*this, FormatUuid(id));
}

// Fails only when the folder cannot be listed, and then nothing has been registered. Otherwise
// each group in the result has also been registered, so a caller that wants just the refresh can
// ignore the list.
Result<std::vector<Group>> JSONStore::ListGroups(GroupRegistry& registry) const {
  auto names = listFiles(JoinPath({shared_, "groups"}));
  if (!names) return names.error();
  std::vector<Group> groups;
  for (const auto& name : *names) {
    // Each name is read as FindGroupByID reads an identifier: a name that is no UUID names no
    // group, and a UUID is looked up under its canonical file name.
    auto id = ParseUuid(name);
    if (!id) continue;
    auto group = FindGroupByID(*id);
    // Unreadable files, soft-deleted groups and groups without a permission set (no identifier
    // to register them under) are skipped without a report.
    if (!group || !group->Deleted.IsZero() || !group->Permissions) continue;
    registry.Register(*group);
    // Moving must come after Register, which makes its own copy; in the reverse order it would be
    // given an emptied record.
    groups.push_back(std::move(*group));
  }
  return groups;
}

// A soft delete: FindGroupByID still returns the group afterwards, with Deleted set, while
// ListGroups leaves it out. Fails with the lookup's error when the group cannot be read.
Result<> JSONStore::DeleteGroup(const GroupID& id, GroupRegistry& registry) const {
  auto group = FindGroupByID(id);
  if (!group) return group.error();
  group->Deleted = Timestamp::Now();
  return UpsertGroup(*group, registry);
}

}  // namespace msup::store
