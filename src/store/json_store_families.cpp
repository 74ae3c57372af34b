// The record families of the instance program's data model. Records are ordered JSON documents;
// only the members that name files or carry the store's rules are looked at.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "platform/file.h"
#include "store/json_store.h"
#include "store/paths.h"
#include "store/record_format.h"
#include "store/uuid.h"
#include "util/log.h"
#include "util/path.h"
#include "util/text.h"

namespace msup::store {
namespace {

constexpr size_t kAuditCap = 1000;
constexpr size_t kAuditDrop = 20;
const std::string kZeroUuid = "00000000-0000-0000-0000-000000000000";
const std::string kEntrantsFile = "entrants.json";

// A time member; missing or null is the zero time, anything but an RFC 3339 text an error.
Result<Timestamp> MemberTime(const Record& record, std::string_view key) {
  const Record* member = FindMember(record, key);
  if (member == nullptr || member->is_null()) return Timestamp{};
  if (!member->is_string()) return Error::Format("cannot decode member {}: expected a time", key);
  return Timestamp::Parse(member->get<std::string>());
}

std::string MemberText(const Record& record, std::string_view key) {
  const Record* member = FindMember(record, key);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

void Stamp(Record& record, std::string_view key) {
  if (record.is_null()) record = Record::object();
  SetMember(record, key, Timestamp::Now().Format());
}

// The file key of a record identified by a UUID member: its 36-character lower-case text; a
// missing member is the all-zero UUID.
Result<std::string> UuidKey(const Record& record, std::string_view key) {
  const Record* member = FindMember(record, key);
  if (member == nullptr || member->is_null()) return kZeroUuid;
  if (member->is_string()) {
    if (auto id = ParseUuid(member->get<std::string>())) return FormatUuid(*id);
  }
  return Error::Format("invalid UUID in member {}", key);
}

// A key given as text: normalised when it is a UUID, else used as it is.
std::string NormaliseKey(std::string_view key) {
  if (auto id = ParseUuid(key)) return FormatUuid(*id);
  return std::string(key);
}

// Account names become file names: refuse those that would leave the accounts folder.
Result<> CheckFileKey(std::string_view key) {
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string_view::npos ||
      key.find('\\') != std::string_view::npos) {
    return Error::Format("invalid record name: \"{}\"", key);
  }
  return Ok();
}

// Only called on records that CheckRecord accepted, whose time members are readable.
bool IsDeleted(const Record& record) {
  auto deleted = MemberTime(record, "Deleted");
  return deleted && !deleted->IsZero();
}

void SortNewestFirst(std::vector<Record>& records) {
  auto updated = [](const Record& r) {
    auto t = MemberTime(r, "Updated");
    return t ? *t : Timestamp{};
  };
  std::stable_sort(records.begin(), records.end(),
                   [&](const Record& a, const Record& b) { return updated(b) < updated(a); });
}

// What the elements of a stored list must be.
enum class Element { kRecord, kText };

// A stored list as a typed reader reads it: null is the empty list; anything but a list, or an
// element of the wrong kind (records are objects, texts strings; null is the zero element), is a
// decode error, so that a file that is no list is neither misread as empty nor overwritten.
Result<std::vector<Record>> ListOf(const Record& value, std::string_view what, Element element) {
  std::vector<Record> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return Error::Format("cannot decode {}: expected a JSON list", what);
  for (const auto& item : value) {
    bool fits =
        item.is_null() || (element == Element::kRecord ? item.is_object() : item.is_string());
    if (!fits) {
      return Error::Format("cannot decode {}: expected a list of {}", what,
                           element == Element::kRecord ? "objects" : "texts");
    }
    out.push_back(item);
  }
  return out;
}

Record EmptyEntries() { return Record{{"entries", Record::array()}}; }

// Records are written member by member: anything but an object (or null, which becomes one) would
// make the member edits throw.
Result<> CheckObject(const Record& record, std::string_view what) {
  if (record.is_null() || record.is_object()) return Ok();
  return Error::Format("cannot encode {}: expected a JSON object", what);
}

}  // namespace

// What a typed reader of one record family needs of a decoded file before the store looks at it:
// the value is an object (null reads as the empty record), the time members hold RFC 3339 texts,
// the key member holds a UUID text (or any text), and the list member is a list of records.
// A file that fails any of these is undecodable: finds and loads return the error, lists skip it.
struct RecordKind {
  std::string_view what = {};     // for messages: "race weekend"
  std::string_view folder = {};   // under the shared folder; "" for one-file families
  std::string_view suffix = {};   // after the key in a file name: "_meta"
  std::string_view display = {};  // the purge's log name: "Race Weekends"
  bool purged = false;            // soft-deleted records are removed for good after a while
  std::string_view key = {};      // the member that names the file; "" for none
  bool uuid_key = false;
  bool times = false;                 // Updated and Deleted
  bool deleted_only = false;          // Deleted alone (the purge's view of a record)
  std::string_view list_member = {};  // a member that is a list of records; "" for none
};

namespace {

// The families kept one record per file, in a folder of the shared folder.
constexpr RecordKind kFamilies[] = {
    {.what = "custom race",
     .folder = "custom_races",
     .display = "Custom Races",
     .purged = true,
     .key = "UUID",
     .uuid_key = true,
     .times = true},
    {.what = "championship",
     .folder = "championships",
     .display = "Championships",
     .purged = true,
     .key = "ID",
     .uuid_key = true,
     .times = true,
     .list_member = "Events"},
    {.what = "championship meta",
     .folder = "championships_meta",
     .suffix = "_meta",
     .key = "ID",
     .uuid_key = true,
     .times = true},
    {.what = "race weekend",
     .folder = "race_weekends",
     .display = "Race Weekends",
     .purged = true,
     .key = "ID",
     .uuid_key = true,
     .times = true},
    {.what = "account", .folder = "accounts", .key = "Name", .times = true},
    {.what = "login session", .folder = "login_sessions", .key = "Selector"},
};

constexpr const RecordKind& Family(std::string_view what) {
  for (const RecordKind& kind : kFamilies) {
    if (kind.what == what) return kind;
  }
  throw std::logic_error("no such record family");  // a compile-time error in the uses below
}

constexpr const RecordKind& kCustomRace = Family("custom race");
constexpr const RecordKind& kChampionship = Family("championship");
constexpr const RecordKind& kChampionshipMeta = Family("championship meta");
constexpr const RecordKind& kRaceWeekend = Family("race weekend");
constexpr const RecordKind& kAccount = Family("account");
constexpr const RecordKind& kLoginSession = Family("login session");
const RecordKind kDeletable{.what = "record", .deleted_only = true};
const RecordKind kOptions{.what = "options"};
const RecordKind kLiveTimings{.what = "live timings data"};
const RecordKind kChecksums{.what = "custom checksums", .list_member = "entries"};
const RecordKind kRainPresets{.what = "custom rain presets", .list_member = "entries"};

// The file of the record of `kind` named `key`, relative to the shared folder.
std::string RecordPath(const RecordKind& kind, std::string_view key) {
  return fmt::format("{}/{}{}.json", kind.folder, key, kind.suffix);
}

Result<Record> CheckRecord(Record record, const RecordKind& kind) {
  if (record.is_null()) return Record::object();
  if (!record.is_object()) return Error::Format("cannot decode {}: expected an object", kind.what);
  auto member_error = [&](std::string_view member, std::string_view reason) {
    return Error::Format("cannot decode {} member {}: {}", kind.what, member, reason);
  };
  std::vector<std::string_view> times;
  if (kind.times) times = {"Updated", "Deleted"};
  if (kind.deleted_only) times = {"Deleted"};
  for (std::string_view member : times) {
    if (auto time = MemberTime(record, member); !time) {
      return member_error(member, time.error().message());
    }
  }
  if (!kind.key.empty()) {
    const Record* key = FindMember(record, kind.key);
    if (key != nullptr && !key->is_null()) {
      if (!key->is_string()) return member_error(kind.key, "expected a text");
      if (kind.uuid_key && !ParseUuid(key->get_ref<const std::string&>())) {
        return member_error(kind.key, "expected a UUID");
      }
    }
  }
  if (!kind.list_member.empty()) {
    const Record* list = FindMember(record, kind.list_member);
    if (list != nullptr) {
      if (auto elements = ListOf(*list, kind.what, Element::kRecord); !elements) {
        return member_error(kind.list_member, "expected a list of objects");
      }
    }
  }
  return record;
}

// Decodes one record file of `kind`; open errors come back unchanged (IsNotFound() tells a
// missing file).
Result<Record> ReadRecord(const JSONStore& store, const std::string& folder,
                          const std::string& name, const RecordKind& kind) {
  auto record = store.decodeFile(folder, name);
  if (!record) return record.error();
  return CheckRecord(std::move(*record), kind);
}

// The meta part of a championship: the whole document without its "Events" member.
Record ChampionshipMeta(const Record& championship) {
  Record meta = championship;
  std::vector<std::string> events;
  for (const auto& [name, value] : meta.items()) {
    if (textutil::EqualFold(name, "Events")) events.push_back(name);
  }
  for (const auto& name : events) meta.erase(name);
  return meta;
}

// The championship as it is written: the weekends that a load attached to its events live in
// their own files and are left out.
Record WithoutAttachedWeekends(const Record& championship) {
  Record stored = championship;
  Record* events = FindMember(stored, "Events");
  if (events == nullptr || !events->is_array()) return stored;
  for (auto& event : *events) {
    if (!event.is_object()) continue;
    std::vector<std::string> attached;
    for (const auto& [name, value] : event.items()) {
      if (textutil::EqualFold(name, "RaceWeekend")) attached.push_back(name);
    }
    for (const auto& name : attached) event.erase(name);
  }
  return stored;
}

// The race weekend an event names in "RaceWeekendID": none when the member is missing, null, empty
// or the all-zero UUID; anything else must be a UUID text.
Result<std::optional<std::string>> WeekendOfEvent(const Record& event) {
  const Record* member = FindMember(event, "RaceWeekendID");
  if (member == nullptr || member->is_null()) return std::nullopt;
  if (member->is_string()) {
    const auto& text = member->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    if (auto id = ParseUuid(text)) {
      std::string key = FormatUuid(*id);
      if (key == kZeroUuid) return std::nullopt;
      return key;
    }
  }
  return Error::Format("invalid UUID in member RaceWeekendID");
}

// Entrant GUIDs and names are kept without surrounding blanks.
void TrimMember(Record& record, std::string_view key) {
  Record* member = FindMember(record, key);
  if (member == nullptr || !member->is_string()) return;
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  std::string_view text = member->get_ref<const std::string&>();
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    *member = "";
    return;
  }
  size_t last = text.find_last_not_of(kBlanks);
  *member = std::string(text.substr(first, last - first + 1));
}

// An entrant's identifier in the form keys are normalised to; a missing one is the all-zero UUID.
std::string EntrantID(const Record& entrant) {
  auto key = UuidKey(entrant, "ID");
  return key ? *key : MemberText(entrant, "ID");
}

Record ToArray(std::vector<Record> records) {
  Record list = Record::array();
  for (auto& record : records) list.push_back(std::move(record));
  return list;
}

// Adds or removes `id` in the set member LoginSessionIDs of `account`. The set is a JSON object
// whose member names are the identifiers (kept sorted); an array form is kept as an array.
void ChangeSessionSet(Record& account, const std::string& id, bool add) {
  if (account.is_null()) account = Record::object();
  Record* set = FindMember(account, "LoginSessionIDs");
  if (set != nullptr && set->is_array()) {
    auto found = std::find(set->begin(), set->end(), Record(id));
    if (add && found == set->end()) set->push_back(id);
    if (!add && found != set->end()) set->erase(found);
    return;
  }
  std::map<std::string, Record> entries;
  if (set != nullptr && set->is_object()) {
    for (const auto& [key, value] : set->items()) entries[key] = value;
  }
  Record value = entries.empty() ? Record::object() : entries.begin()->second;
  if (add) {
    entries.emplace(id, value);
  } else {
    entries.erase(id);
  }
  Record sorted = Record::object();
  for (auto& [key, v] : entries) sorted[key] = std::move(v);
  SetMember(account, "LoginSessionIDs", std::move(sorted));
}

}  // namespace

Result<std::vector<Record>> JSONStore::listRecords(const RecordKind& kind) const {
  const std::string folder(kind.folder);
  auto names = listFiles(JoinPath({shared_, folder}));
  if (!names) return names.error();
  std::vector<Record> records;
  for (const auto& name : *names) {
    auto record = ReadRecord(*this, shared_, RecordPath(kind, name), kind);
    if (!record) continue;  // unreadable or undecodable records are skipped without a report
    if (kind.times && IsDeleted(*record)) continue;
    records.push_back(std::move(*record));
  }
  return records;
}

Result<Record> JSONStore::loadOptions(const std::string& name, const Record& defaults) const {
  auto options = ReadRecord(*this, base_, name, kOptions);
  if (options || !options.error().IsNotFound()) return options;
  if (auto written = encodeFile(base_, name, defaults); !written) return written.error();
  return defaults;
}

Result<Record> JSONStore::loadLive(const RecordKind& kind, const std::string& name,
                                   std::string_view not_found) const {
  auto record = ReadRecord(*this, shared_, RecordPath(kind, name), kind);
  if (!record) {
    if (record.error().IsNotFound()) return Error::Format("{}", not_found);
    return record.error();
  }
  if (IsDeleted(*record)) return Error::Format("{}", not_found);
  return record;
}

// Frame links

Result<std::vector<std::string>> JSONStore::ListPrevFrames() const {
  std::vector<std::string> links;
  auto json = decodeFile(base_, "frame_links.json");
  if (!json) {
    if (json.error().IsNotFound()) return links;
    return json.error();
  }
  auto list = ListOf(*json, "frame_links.json", Element::kText);
  if (!list) return list.error();
  for (const auto& link : *list) links.push_back(link.is_string() ? link.get<std::string>() : "");
  return links;
}

// Audit entries

Result<std::vector<Record>> JSONStore::GetAuditEntries() const {
  auto json = decodeFile(base_, "audit.json");
  if (!json) return json.error();
  return ListOf(*json, "audit.json", Element::kRecord);
}

Result<> JSONStore::AddAuditEntry(const Record& entry) const {
  std::vector<Record> entries;
  auto json = decodeFile(base_, "audit.json");
  if (json) {
    auto stored = ListOf(*json, "audit.json", Element::kRecord);
    if (!stored) return stored.error();  // the file is left as it is
    entries = std::move(*stored);
  } else if (!json.error().IsNotFound()) {
    return json.error();
  }
  Record list = ToArray(std::move(entries));
  list.push_back(entry);
  if (list.size() > kAuditCap) list.erase(list.begin(), list.begin() + kAuditDrop);
  return encodeFile(base_, "audit.json", list);
}

Result<> JSONStore::ClearAuditEntries() const { return deleteFile(base_, "audit.json"); }

// Live timings data and the last race event

Result<> JSONStore::UpsertLiveTimingsData(const Record& data) const {
  return encodeFile(base_, "live_timings.json", data);
}
Result<Record> JSONStore::LoadLiveTimingsData() const {
  return ReadRecord(*this, base_, "live_timings.json", kLiveTimings);
}
Result<> JSONStore::DeleteLiveTimingsData() const { return deleteFile(base_, "live_timings.json"); }

Result<> JSONStore::UpsertLastRaceEvent(std::string_view encoded) const {
  return writeFile(base_, "last_race_event.json", encoded);
}
Result<std::string> JSONStore::LoadLastRaceEvent() const {
  return readFile(base_, "last_race_event.json");
}
Result<> JSONStore::ClearLastRaceEvent() const {
  auto removed = deleteFile(base_, "last_race_event.json");
  if (!removed && removed.error().IsNotFound()) return Ok();
  return removed;
}

// Plug-in options

Result<Record> JSONStore::LoadStrackerOptions(const Record& defaults) const {
  return loadOptions("stracker_options.json", defaults);
}
Result<> JSONStore::UpsertStrackerOptions(const Record& options) const {
  return encodeFile(base_, "stracker_options.json", options);
}
Result<Record> JSONStore::LoadKissMyRankOptions(const Record& defaults) const {
  return loadOptions("kissmyrank_options.json", defaults);
}
Result<> JSONStore::UpsertKissMyRankOptions(const Record& options) const {
  return encodeFile(base_, "kissmyrank_options.json", options);
}
Result<Record> JSONStore::LoadRealPenaltyOptions(const Record& defaults) const {
  return loadOptions("realpenalty_options.json", defaults);
}
Result<> JSONStore::UpsertRealPenaltyOptions(const Record& options) const {
  return encodeFile(base_, "realpenalty_options.json", options);
}

Result<Record> JSONStore::LoadCustomChecksumsInBaseFolder() const {
  return ReadRecord(*this, base_, "custom_checksums.json", kChecksums);
}
Result<Record> JSONStore::LoadCustomRainPresetsInBaseFolder() const {
  return ReadRecord(*this, base_, "custom_rain_presets.json", kRainPresets);
}

// Custom races

Result<> JSONStore::UpsertCustomRace(Record& race) const {
  if (auto valid = CheckObject(race, "custom race"); !valid) return valid;
  auto key = UuidKey(race, "UUID");
  if (!key) return key.error();
  Stamp(race, "Updated");
  return encodeFile(shared_, RecordPath(kCustomRace, *key), race);
}

Result<Record> JSONStore::FindCustomRaceByID(std::string_view uuid) const {
  return ReadRecord(*this, shared_, RecordPath(kCustomRace, NormaliseKey(uuid)), kCustomRace);
}

Result<std::vector<Record>> JSONStore::ListCustomRaces() const {
  auto races = listRecords(kCustomRace);
  if (!races) return races;
  // The all-zero UUID holds the default event setup, which is no race of its own.
  std::erase_if(*races, [](const Record& race) {
    auto key = UuidKey(race, "UUID");
    return key && *key == kZeroUuid;
  });
  SortNewestFirst(*races);
  return races;
}

Result<> JSONStore::DeleteCustomRace(Record& race) const {
  if (auto valid = CheckObject(race, "custom race"); !valid) return valid;
  if (race.is_null()) race = Record::object();
  SetMember(race, "Deleted", Timestamp::Now().Format());
  return UpsertCustomRace(race);
}

// Championships

Result<> JSONStore::UpsertChampionship(Record& championship) const {
  if (auto valid = CheckObject(championship, "championship"); !valid) return valid;
  auto key = UuidKey(championship, "ID");
  if (!key) return key.error();
  Stamp(championship, "Updated");
  Record meta = ChampionshipMeta(championship);
  if (auto written = UpsertChampionshipMeta(meta); !written) return written;
  return encodeFile(shared_, RecordPath(kChampionship, *key),
                    WithoutAttachedWeekends(championship));
}

Result<Record> JSONStore::LoadChampionship(std::string_view id) const {
  auto championship = loadLive(kChampionship, NormaliseKey(id), "rdsk: championship not found");
  if (!championship) return championship;
  Record* events = FindMember(*championship, "Events");
  if (events == nullptr || !events->is_array()) return championship;
  for (auto& event : *events) {
    auto weekend_id = WeekendOfEvent(event);
    if (!weekend_id) return weekend_id.error();
    if (!*weekend_id) continue;
    auto weekend = LoadRaceWeekend(**weekend_id);
    if (!weekend) return weekend.error();
    SetMember(event, "RaceWeekend", std::move(*weekend));
  }
  return championship;
}

Result<std::vector<Record>> JSONStore::ListChampionships() const {
  auto championships = listRecords(kChampionship);
  if (championships) SortNewestFirst(*championships);
  return championships;
}

Result<> JSONStore::DeleteChampionship(std::string_view id) const {
  // Loaded as LoadChampionship loads it, weekends included: any failure to load is returned.
  auto championship = LoadChampionship(id);
  if (!championship) return championship.error();
  SetMember(*championship, "Deleted", Timestamp::Now().Format());
  return UpsertChampionship(*championship);
}

// Championship metas

Result<> JSONStore::UpsertChampionshipMeta(Record& meta) const {
  if (auto valid = CheckObject(meta, "championship meta"); !valid) return valid;
  auto key = UuidKey(meta, "ID");
  if (!key) return key.error();
  return encodeFile(shared_, RecordPath(kChampionshipMeta, *key), meta);
}

Result<Record> JSONStore::LoadChampionshipMeta(std::string_view id) const {
  return ReadRecord(*this, shared_, RecordPath(kChampionshipMeta, NormaliseKey(id)),
                    kChampionshipMeta);
}

Result<std::vector<Record>> JSONStore::ListChampionshipMeta() const {
  auto names = listFiles(JoinPath({shared_, std::string(kChampionship.folder)}));
  if (!names) return names.error();
  std::vector<Record> metas;
  for (const auto& name : *names) {
    auto meta = LoadChampionshipMeta(name);
    if (!meta || IsDeleted(*meta)) continue;
    metas.push_back(std::move(*meta));
  }
  SortNewestFirst(metas);
  return metas;
}

// Race weekends

Result<> JSONStore::UpsertRaceWeekend(Record& weekend) const {
  if (auto valid = CheckObject(weekend, "race weekend"); !valid) return valid;
  auto key = UuidKey(weekend, "ID");
  if (!key) return key.error();
  Stamp(weekend, "Updated");
  return encodeFile(shared_, RecordPath(kRaceWeekend, *key), weekend);
}

Result<Record> JSONStore::LoadRaceWeekend(std::string_view id) const {
  return loadLive(kRaceWeekend, NormaliseKey(id), "rdsk: race weekend not found");
}

Result<std::vector<Record>> JSONStore::ListRaceWeekends() const {
  auto weekends = listRecords(kRaceWeekend);
  if (weekends) SortNewestFirst(*weekends);
  return weekends;
}

Result<> JSONStore::DeleteRaceWeekend(std::string_view id) const {
  auto weekend = LoadRaceWeekend(id);
  if (!weekend) return weekend.error();
  // Written back by the upsert, under the record's own identifier.
  SetMember(*weekend, "Deleted", Timestamp::Now().Format());
  return UpsertRaceWeekend(*weekend);
}

// Auto-fill entrants

Result<std::vector<Record>> JSONStore::ListAutoFillEntrants() const {
  auto json = decodeFile(shared_, kEntrantsFile);
  if (!json) {
    if (json.error().IsNotFound()) return std::vector<Record>{};
    return json.error();
  }
  return ListOf(*json, kEntrantsFile, Element::kRecord);
}

Result<> JSONStore::UpsertAutoFillEntrant(Record& entrant, bool update_vip) const {
  if (auto valid = CheckObject(entrant, "entrant"); !valid) return valid;
  if (entrant.is_null()) entrant = Record::object();
  TrimMember(entrant, "GUID");
  TrimMember(entrant, "Name");
  auto entrants = ListAutoFillEntrants();
  if (!entrants) return entrants.error();
  const std::string guid = MemberText(entrant, "GUID");
  auto same = std::find_if(entrants->begin(), entrants->end(),
                           [&](const Record& e) { return MemberText(e, "GUID") == guid; });
  if (same == entrants->end()) {
    entrants->push_back(entrant);
  } else {
    const Record* id = FindMember(*same, "ID");
    SetMember(entrant, "ID", id != nullptr ? *id : Record(kZeroUuid));
    if (!update_vip) {
      const Record* vip = FindMember(*same, "IsVIP");
      SetMember(entrant, "IsVIP", vip != nullptr ? *vip : Record(false));
    }
    *same = entrant;
  }
  return encodeFile(shared_, kEntrantsFile, ToArray(std::move(*entrants)));
}

Result<> JSONStore::DeleteAutoFillEntrant(std::string_view key) const {
  auto entrants = ListAutoFillEntrants();
  if (!entrants) return entrants.error();
  const std::string wanted_id = NormaliseKey(key);
  auto match = std::find_if(entrants->begin(), entrants->end(), [&](const Record& e) {
    const std::string guid = MemberText(e, "GUID");
    if (guid.empty() ? MemberText(e, "Name") == key : guid == key) return true;
    return EntrantID(e) == wanted_id;
  });
  if (match == entrants->end()) return Ok();
  entrants->erase(match);
  return encodeFile(shared_, kEntrantsFile, ToArray(std::move(*entrants)));
}

Result<Record> JSONStore::FindAutoFillEntrantByID(std::string_view id) const {
  auto entrants = ListAutoFillEntrants();
  if (!entrants) return entrants.error();
  const std::string wanted = NormaliseKey(id);
  for (auto& entrant : *entrants) {
    if (EntrantID(entrant) == wanted) return std::move(entrant);
  }
  return Error::Format("rdsk: entrant not found");
}

// Accounts

Result<> JSONStore::UpsertAccount(Record& account) const {
  std::string name = MemberText(account, "Name");
  if (auto valid = CheckFileKey(name); !valid) return valid;
  Stamp(account, "Updated");
  return encodeFile(shared_, RecordPath(kAccount, name), account);
}

Result<Record> JSONStore::FindAccountByName(std::string_view name) const {
  if (auto valid = CheckFileKey(name); !valid) return valid.error();
  auto account = ReadRecord(*this, shared_, RecordPath(kAccount, name), kAccount);
  if (!account && account.error().IsNotFound()) return Error::Format("rdsk: account not found");
  return account;
}

Result<Record> JSONStore::FindAccountByID(std::string_view id) const {
  auto accounts = ListAccounts();
  if (!accounts) return accounts.error();
  const std::string wanted = NormaliseKey(id);
  for (auto& account : *accounts) {
    if (NormaliseKey(MemberText(account, "ID")) == wanted) return std::move(account);
  }
  return Error::Format("rdsk: account not found");
}

Result<std::vector<Record>> JSONStore::ListAccounts() const { return listRecords(kAccount); }

Result<> JSONStore::DeleteAccount(std::string_view name) const {
  auto account = FindAccountByName(name);
  if (!account) return account.error();
  SetMember(*account, "Deleted", Timestamp::Now().Format());
  return UpsertAccount(*account);
}

Result<> JSONStore::RenameAccount(std::string_view old_name, std::string_view new_name) const {
  if (auto valid = CheckFileKey(old_name); !valid) return valid;
  if (auto valid = CheckFileKey(new_name); !valid) return valid;
  const std::string old_file = RecordPath(kAccount, old_name);
  if (auto readable = readFile(shared_, old_file); !readable) return readable.error();
  const std::string from = JoinPath({shared_, old_file});
  const std::string to = JoinPath({shared_, RecordPath(kAccount, new_name)});
  // Replaces an existing file of the new name, on every platform.
  return platform::RenameFile(pathutil::PathFromUtf8(from), pathutil::PathFromUtf8(to));
}

// Login sessions

Result<> JSONStore::UpsertLoginSession(const Record& session, std::string_view account_name) const {
  const std::string selector = MemberText(session, "Selector");
  if (auto valid = CheckFileKey(selector); !valid) return valid;
  if (auto written = encodeFile(shared_, RecordPath(kLoginSession, selector), session); !written) {
    return written;
  }
  auto account = FindAccountByName(account_name);
  if (!account) return account.error();
  ChangeSessionSet(*account, selector, true);
  return UpsertAccount(*account);
}

Result<Record> JSONStore::FindLoginSessionByID(std::string_view selector) const {
  if (auto valid = CheckFileKey(selector); !valid) return valid.error();
  return ReadRecord(*this, shared_, RecordPath(kLoginSession, selector), kLoginSession);
}

Result<std::vector<Record>> JSONStore::ListLoginSessions() const {
  return listRecords(kLoginSession);
}

Result<> JSONStore::DeleteLoginSession(std::string_view selector,
                                       std::string_view account_name) const {
  if (auto valid = CheckFileKey(selector); !valid) return valid;
  const std::string id(selector);
  if (auto removed = deleteFile(shared_, RecordPath(kLoginSession, id)); !removed) {
    return removed;
  }
  auto account = FindAccountByName(account_name);
  if (!account) return account.error();
  ChangeSessionSet(*account, id, false);
  return UpsertAccount(*account);
}

// Custom checksums and rain presets

Result<> JSONStore::UpsertCustomChecksums(const Record& checksums) const {
  return encodeFile(shared_, "custom_checksums.json", checksums);
}

Result<Record> JSONStore::LoadCustomChecksums() const {
  auto checksums = ReadRecord(*this, shared_, "custom_checksums.json", kChecksums);
  if (!checksums && checksums.error().IsNotFound()) return EmptyEntries();
  return checksums;
}

Result<> JSONStore::UpsertCustomRainPresets(const Record& presets) const {
  return encodeFile(shared_, "custom_rain_presets.json", presets);
}

Result<Record> JSONStore::LoadCustomRainPresets() const {
  auto presets = ReadRecord(*this, shared_, "custom_rain_presets.json", kRainPresets);
  if (!presets && presets.error().IsNotFound()) return EmptyEntries();
  return presets;
}

Result<Record> JSONStore::FindCustomRainByID(std::string_view id) const {
  auto presets = LoadCustomRainPresets();
  if (!presets) return presets.error();
  const Record* entries = FindMember(*presets, "entries");
  if (entries != nullptr && entries->is_array()) {
    const std::string wanted = NormaliseKey(id);
    for (const auto& preset : *entries) {
      if (NormaliseKey(MemberText(preset, "ID")) == wanted) return preset;
    }
  }
  return Error::Format("rdsk: rain preset not found");
}

// Purge of soft-deleted records

Result<> JSONStore::CleanUpSoftDeletedContent(const Timestamp& cutoff) const {
  for (const RecordKind& kind : kFamilies) {
    if (!kind.purged) continue;
    if (auto purged = DeleteSoftDeletedContent(cutoff, std::string(kind.folder), kind.display);
        !purged) {
      return purged;
    }
  }
  return Ok();
}

Result<> JSONStore::DeleteSoftDeletedContent(const Timestamp& cutoff, const std::string& folder,
                                             std::string_view display_name) const {
  auto names = listFiles(JoinPath({shared_, folder}));
  if (!names) return names.error();
  int removed = 0;
  for (const auto& name : *names) {
    const std::string file = folder + "/" + name + ".json";
    auto record = ReadRecord(*this, shared_, file, kDeletable);
    if (!record) return record.error();
    auto deleted = MemberTime(*record, "Deleted");
    if (!deleted) return deleted.error();
    if (deleted->IsZero() || !(*deleted < cutoff)) continue;
    if (auto gone = deleteFile(shared_, file); !gone) {
      log::Error("Could not remove soft-deleted record",
                 {{"name", name}, {"error", gone.error().message()}});
      continue;
    }
    ++removed;
  }
  if (removed > 0) {
    log::Info(fmt::format("Store clean up deleted {} {}", removed, display_name));
  }
  return Ok();
}

}  // namespace msup::store
