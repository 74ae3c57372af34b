#pragma once
// JSONStore: the file-per-record store of the instance program. Every record lives as one JSON
// file (or a whole list in one file) under the base folder (private to one instance) or the
// shared folder (common to all instances). Files use the record file format of record_format.h.
//
// Records of the instance program's data model are handled as ordered JSON documents: the store
// looks only at the members it needs (UUID, ID, Name, Selector, Updated, Deleted,
// LoginSessionIDs, entries, Events, RaceWeekendID, RaceWeekend, GUID, IsVIP) and writes everything
// else back as it was given. A file is read as a typed reader would read it: a value of the wrong
// kind for its family (a list family holding an object, a record holding a list), a time member
// that is no RFC 3339 time, or an identifier member that is no UUID makes the file undecodable.
// Finds and loads return that error, operations that change the file leave it alone, and lists
// skip the file without a report.
//
// Thread safety: every operation may be called from any thread. One reader/writer lock per store
// object serialises its file primitives, each for one file step; compound operations are not
// atomic against other callers, and separate store objects or processes are not coordinated.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/groups.h"
#include "store/server_options.h"
#include "store/timestamp.h"
#include "util/error.h"

namespace msup::store {

using Record = nlohmann::ordered_json;

// What the store checks of a decoded record of one family (json_store_families.cpp).
struct RecordKind;

class GroupRegistry;

class JSONStore {
 public:
  JSONStore(std::string base, std::string shared);
  JSONStore(const JSONStore&) = delete;
  JSONStore& operator=(const JSONStore&) = delete;

  const std::string& base() const { return base_; }
  const std::string& shared() const { return shared_; }
  // True when the shared folder differs from the base folder as text.
  bool IsMultiServerStore() const { return base_ != shared_; }

  // File primitives. `folder` is base() or shared(); `name` is a relative path that may hold
  // sub-folders ("meta/version.json"). Open errors come back unchanged (IsNotFound() tells a
  // missing file). Writes create the parent folders (0755) and truncate the file (0666) in place.
  Result<std::vector<std::string>> listFiles(const std::string& folder) const;
  Result<std::string> readFile(const std::string& folder, const std::string& name) const;
  Result<Record> decodeFile(const std::string& folder, const std::string& name) const;
  Result<> writeFile(const std::string& folder, const std::string& name,
                     std::string_view bytes) const;
  Result<> encodeFile(const std::string& folder, const std::string& name,
                      const Record& value) const;
  Result<> deleteFile(const std::string& folder, const std::string& name) const;

  // server_options.json of the base folder; written from ConfigDefault() when missing, in which
  // case the defaults come back together with the write's error (check both).
  struct LoadedServerOptions {
    GlobalServerConfig options;
    Result<> write = Ok();
  };
  Result<LoadedServerOptions> LoadServerOptionsWithWrite() const;
  // The same, failing when the defaults could not be written.
  Result<GlobalServerConfig> LoadServerOptions() const;
  // server_options.json of the base folder as it is; never writes (a missing file is the
  // error, IsNotFound()).
  Result<GlobalServerConfig> ReadServerOptions() const;
  Result<> UpsertServerOptions(const GlobalServerConfig& options) const;

  // meta/<key>.json of the base folder. GetMeta fails with "rdsk: value not set" when the file
  // does not exist.
  Result<> SetMeta(std::string_view key, const Record& value) const;
  Result<Record> GetMeta(std::string_view key) const;

  // Legacy frame links (frame_links.json, base folder); missing file: empty list.
  Result<std::vector<std::string>> ListPrevFrames() const;

  // Audit entries (audit.json, base folder), capped at 1000: adding to a full list drops the
  // oldest 20 first.
  Result<std::vector<Record>> GetAuditEntries() const;
  Result<> AddAuditEntry(const Record& entry) const;
  Result<> ClearAuditEntries() const;

  // Live timings data (live_timings.json, base folder).
  Result<> UpsertLiveTimingsData(const Record& data) const;
  Result<Record> LoadLiveTimingsData() const;
  Result<> DeleteLiveTimingsData() const;

  // The last race event, as bytes of the race event's own encoder (last_race_event.json).
  Result<> UpsertLastRaceEvent(std::string_view encoded) const;
  Result<std::string> LoadLastRaceEvent() const;
  Result<> ClearLastRaceEvent() const;  // a missing file is no error

  // Plug-in options in the base folder, created from `defaults` when missing.
  Result<Record> LoadStrackerOptions(const Record& defaults) const;
  Result<> UpsertStrackerOptions(const Record& options) const;
  Result<Record> LoadKissMyRankOptions(const Record& defaults) const;
  Result<> UpsertKissMyRankOptions(const Record& options) const;
  Result<Record> LoadRealPenaltyOptions(const Record& defaults) const;
  Result<> UpsertRealPenaltyOptions(const Record& options) const;

  // Legacy private copies in the base folder, read by migrations only.
  Result<Record> LoadCustomChecksumsInBaseFolder() const;
  Result<Record> LoadCustomRainPresetsInBaseFolder() const;

  // Custom races (custom_races/<UUID>.json, shared folder). Upsert stamps Updated in `race`.
  // The list leaves out soft-deleted races and the all-zero UUID; newest Updated first.
  Result<> UpsertCustomRace(Record& race) const;
  Result<Record> FindCustomRaceByID(std::string_view uuid) const;
  Result<std::vector<Record>> ListCustomRaces() const;
  Result<> DeleteCustomRace(Record& race) const;

  // Championships (championships/<ID>.json). A championship's meta part is the championship
  // without its "Events" member. Upsert stamps Updated in `championship`, writes the meta part with
  // UpsertChampionshipMeta first and then the whole championship. Each element of "Events" may
  // name a race weekend in "RaceWeekendID" (UUID text; missing, empty or the all-zero UUID names
  // none): Load fails with "rdsk: championship not found" for a missing or soft-deleted file, then
  // loads each named weekend with LoadRaceWeekend (a failure fails the load) and attaches it to
  // its event as member "RaceWeekend"; upsert leaves those attached members out of the file. The
  // list decodes the files only (no weekends attached), leaves out soft-deleted ones and puts the
  // newest Updated first. Delete loads the championship as Load does (any failure, a missing
  // weekend among them, is returned), sets Deleted and upserts, so the meta file is marked
  // deleted too.
  Result<> UpsertChampionship(Record& championship) const;
  Result<Record> LoadChampionship(std::string_view id) const;
  Result<std::vector<Record>> ListChampionships() const;
  Result<> DeleteChampionship(std::string_view id) const;

  // Championship metas (championships_meta/<ID>_meta.json). The list takes its names from the
  // championships folder; soft-deleted metas are left out; newest Updated first.
  Result<> UpsertChampionshipMeta(Record& meta) const;
  Result<Record> LoadChampionshipMeta(std::string_view id) const;
  Result<std::vector<Record>> ListChampionshipMeta() const;

  // Race weekends (race_weekends/<ID>.json). Load fails with "rdsk: race weekend not found" for a
  // missing or soft-deleted file. Delete loads the weekend, sets Deleted and upserts it, so it is
  // written under its own ID.
  Result<> UpsertRaceWeekend(Record& weekend) const;
  Result<Record> LoadRaceWeekend(std::string_view id) const;
  Result<std::vector<Record>> ListRaceWeekends() const;
  Result<> DeleteRaceWeekend(std::string_view id) const;

  // Auto-fill entrants: one list in entrants.json; a missing file is an empty list. An entrant
  // has the members "ID" (UUID text), "GUID", "Name" and "IsVIP". Upsert trims surrounding blanks
  // (spaces, tabs, line breaks) from the GUID and the name in `entrant`, then replaces the entry
  // with the same GUID, giving `entrant` that entry's ID and, unless `update_vip`, its IsVIP; with
  // no such entry it appends `entrant`. Delete removes the first entry whose GUID (its name, where
  // the GUID is empty) or ID equals `key`; a key that matches nothing is no error and writes
  // nothing. Find fails with "rdsk: entrant not found" when no entry has the ID.
  Result<> UpsertAutoFillEntrant(Record& entrant, bool update_vip) const;
  Result<> DeleteAutoFillEntrant(std::string_view key) const;
  Result<std::vector<Record>> ListAutoFillEntrants() const;
  Result<Record> FindAutoFillEntrantByID(std::string_view id) const;

  // Accounts (accounts/<Name>.json).
  Result<> UpsertAccount(Record& account) const;
  Result<Record> FindAccountByName(std::string_view name) const;
  Result<Record> FindAccountByID(std::string_view id) const;
  Result<std::vector<Record>> ListAccounts() const;
  Result<> DeleteAccount(std::string_view name) const;
  // Renames the file after checking that the old one is readable; its content is not rewritten.
  Result<> RenameAccount(std::string_view old_name, std::string_view new_name) const;

  // Login sessions (login_sessions/<Selector>.json). Upsert and delete keep the owning account's
  // LoginSessionIDs in step; `account_name` names that account.
  Result<> UpsertLoginSession(const Record& session, std::string_view account_name) const;
  Result<Record> FindLoginSessionByID(std::string_view selector) const;
  Result<std::vector<Record>> ListLoginSessions() const;
  Result<> DeleteLoginSession(std::string_view selector, std::string_view account_name) const;

  // Custom checksums and rain presets (one file each in the shared folder); a missing file reads
  // as a record with an empty "entries" list.
  Result<> UpsertCustomChecksums(const Record& checksums) const;
  Result<Record> LoadCustomChecksums() const;
  Result<> UpsertCustomRainPresets(const Record& presets) const;
  Result<Record> LoadCustomRainPresets() const;
  Result<Record> FindCustomRainByID(std::string_view id) const;

  // Groups (groups/<ID>.json). Upsert stamps Updated and registers the group in `registry`
  // before writing. ListGroups registers every live group it reads and keeps the listFiles order.
  Result<> UpsertGroup(Group& group, GroupRegistry& registry) const;
  Result<Group> FindGroupByID(const GroupID& id) const;
  Result<std::vector<Group>> ListGroups(GroupRegistry& registry) const;
  Result<> DeleteGroup(const GroupID& id, GroupRegistry& registry) const;

  // Removes soft-deleted custom races, championships and race weekends deleted before `cutoff`.
  Result<> CleanUpSoftDeletedContent(const Timestamp& cutoff) const;
  Result<> DeleteSoftDeletedContent(const Timestamp& cutoff, const std::string& folder,
                                    std::string_view display_name) const;

 private:
  Result<std::vector<Record>> listRecords(const RecordKind& kind) const;
  Result<Record> loadOptions(const std::string& name, const Record& defaults) const;
  Result<Record> loadLive(const RecordKind& kind, const std::string& name,
                          std::string_view not_found) const;

  const std::string base_;
  const std::string shared_;
  mutable std::shared_mutex mutex_;  // serialises the file primitives of this object
};

// Creates a store on the two folders (nothing is created on disk, nothing is started). A store
// whose folders differ is watched for group changes with WatchGroups (groups_watcher.h).
std::shared_ptr<JSONStore> NewJSONStore(std::string base, std::string shared);

}  // namespace msup::store
