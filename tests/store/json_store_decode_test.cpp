// A file that the store cannot decode is never misread, and never overwritten by an operation that
// starts from reading it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "store/group_registry.h"
#include "store/json_store.h"
#include "store/record_format.h"
#include "store/store_fixture.h"

namespace msup::store {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Both ids are well-formed, so a failure comes from the content stored under them and not from the
// id. Most tests put the troublesome record under the first and a readable one under the second.
constexpr const char* kBadID = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
constexpr const char* kGoodID = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";

// Adds nothing to the fixture, but gives the plain tests a suite name of their own and the
// parameterized fixtures a common base.
class StoreDecodeTest : public StoreFixture {};

// One-file families holding a list (or, for the options and record families, a record): a value
// of the wrong kind is a decode error for the read, and an operation that reads before writing
// fails the same way and leaves the file as it was.
struct OneFileCase {
  const char* file;  // under the temporary folder
  const char* content;
  std::function<bool(const JSONStore&)> read;             // true when the read succeeded
  // Left null for cases that test the read alone; the test looks at this before calling it.
  std::function<bool(const JSONStore&)> write = nullptr;  // true when the write succeeded
};

// The contents are valid JSON of the wrong shape, so a syntax check would not catch them. Some are
// wrong as a whole, such as an object where a list belongs; others only inside, such as [1,2], a
// list whose members are no records.
const OneFileCase kOneFileCases[] = {
    {"base/audit.json", R"({"User":"admin"})",
     [](const JSONStore& s) { return bool(s.GetAuditEntries()); },
     [](const JSONStore& s) {
       // Appending means reading the present list first. Were the bad file taken for an empty
       // list, this write would wipe it out.
       return bool(s.AddAuditEntry({{"User", "x"}}));
     }},
    {"base/audit.json", "[1,2]", [](const JSONStore& s) { return bool(s.GetAuditEntries()); },
     [](const JSONStore& s) {
       return bool(s.AddAuditEntry({{"User", "x"}}));
     }},
    {"base/frame_links.json", R"({"link":"x"})",
     [](const JSONStore& s) { return bool(s.ListPrevFrames()); }},
    {"base/frame_links.json", R"(["x",5])",
     [](const JSONStore& s) { return bool(s.ListPrevFrames()); }},
    {"shared/entrants.json", R"("Alice")",
     [](const JSONStore& s) { return bool(s.ListAutoFillEntrants()); },
     [](const JSONStore& s) {
       // A named variable is needed, because the upsert takes its record by reference and changes
       // it.
       ordered_json entrant = {{"GUID", "1"}, {"Name", "x"}};
       return bool(s.UpsertAutoFillEntrant(entrant, false));
     }},
    {"shared/entrants.json", "[7]",
     [](const JSONStore& s) { return bool(s.ListAutoFillEntrants()); },
     [](const JSONStore& s) { return bool(s.DeleteAutoFillEntrant("7")); }},
    {"shared/custom_rain_presets.json", R"({"entries":{"ID":"x"}})",
     [](const JSONStore& s) { return bool(s.LoadCustomRainPresets()); }},
    {"shared/custom_checksums.json", "[]",
     [](const JSONStore& s) { return bool(s.LoadCustomChecksums()); }},
    {"base/custom_checksums.json", R"({"entries":5})",
     [](const JSONStore& s) { return bool(s.LoadCustomChecksumsInBaseFolder()); }},
    {"base/live_timings.json", "[1]",
     [](const JSONStore& s) { return bool(s.LoadLiveTimingsData()); }},
    {"base/stracker_options.json", "[]",
     [](const JSONStore& s) {
       // The record passed in must not stand in for a file of the wrong kind: the load still has
       // to fail.
       return bool(s.LoadStrackerOptions({{"Enabled", false}}));
     }},
};

class OneFileDecodeTest : public StoreDecodeTest,
                          public ::testing::WithParamInterface<OneFileCase> {};

TEST_P(OneFileDecodeTest, WrongKindIsAnErrorAndTheFileIsLeftAlone) {
  const OneFileCase& c = GetParam();
  dir_.Write(c.file, c.content);
  EXPECT_FALSE(c.read(store_));
  // An empty std::function tests false; calling it would throw.
  if (c.write) {
    EXPECT_FALSE(c.write(store_));
  }
  // Compares bytes rather than parsed values, so even a rewrite that merely changed the layout
  // would be noticed.
  EXPECT_EQ(dir_.Read(c.file), c.content);
}

// "3_frame_links": the case's index and its file's name.
std::string CaseName(size_t index, const std::string& file) {
  // The index keeps names apart when cases share a file, as "0_audit" and "1_audit" do; GoogleTest
  // rejects duplicates. The stem drops the folder and the extension, whose '/' and '.' are not
  // allowed in a test name.
  return std::to_string(index) + "_" + fs::path(file).stem().string();
}

// Shows the file in failure output; without it GoogleTest would print the raw bytes of the struct.
void PrintTo(const OneFileCase& c, std::ostream* os) { *os << c.file; }
INSTANTIATE_TEST_SUITE_P(Files, OneFileDecodeTest, ::testing::ValuesIn(kOneFileCases),
                         [](const auto& info) { return CaseName(info.index, info.param.file); });

// The folder families: a record whose value, time members or key member cannot be read is a
// decode error for find or load (never "not found", never a record), and lists skip it.
struct FolderCase {
  const char* family;
  const char* key;  // the member that names the file
  // Set where the key must be a UUID, which adds a malformed one to the contents tried. Names and
  // selectors are free text, so that content would be no error for them.
  bool uuid_key;
  bool times;                                           // the record has Updated and Deleted
  std::function<std::string(const std::string&)> file;  // relative to the shared folder
  // Finding reports why a record cannot be read, while listing passes over it. The test needs both
  // views of the same file.
  std::function<Result<Record>(const JSONStore&, const std::string&)> find;
  std::function<Result<std::vector<Record>>(const JSONStore&)> list;
  const char* also = nullptr;  // a folder where every name must also be present (the meta list)
};

// The two flags decide how many bad contents a family faces: seven with a UUID key and times (2 +
// 1 + 4), six for accounts, which have no UUID key, and two for login sessions, which have
// neither.
const FolderCase kFolderCases[] = {
    {"custom_races", "UUID", true, true,
     [](const std::string& id) { return "custom_races/" + id + ".json"; },
     [](const JSONStore& s, const std::string& id) { return s.FindCustomRaceByID(id); },
     [](const JSONStore& s) { return s.ListCustomRaces(); }},
    {"championships", "ID", true, true,
     [](const std::string& id) { return "championships/" + id + ".json"; },
     [](const JSONStore& s, const std::string& id) { return s.LoadChampionship(id); },
     [](const JSONStore& s) { return s.ListChampionships(); }},
    {"championships_meta", "ID", true, true,
     [](const std::string& id) { return "championships_meta/" + id + "_meta.json"; },
     [](const JSONStore& s, const std::string& id) { return s.LoadChampionshipMeta(id); },
     [](const JSONStore& s) { return s.ListChampionshipMeta(); }, "championships"},
    {"race_weekends", "ID", true, true,
     [](const std::string& id) { return "race_weekends/" + id + ".json"; },
     [](const JSONStore& s, const std::string& id) { return s.LoadRaceWeekend(id); },
     [](const JSONStore& s) { return s.ListRaceWeekends(); }},
    {"accounts", "Name", false, true,
     [](const std::string& id) { return "accounts/" + id + ".json"; },
     [](const JSONStore& s, const std::string& id) { return s.FindAccountByName(id); },
     [](const JSONStore& s) { return s.ListAccounts(); }},
    {"login_sessions", "Selector", false, false,
     [](const std::string& id) { return "login_sessions/" + id + ".json"; },
     [](const JSONStore& s, const std::string& id) { return s.FindLoginSessionByID(id); },
     [](const JSONStore& s) { return s.ListLoginSessions(); }},
};

class FolderDecodeTest : public StoreDecodeTest, public ::testing::WithParamInterface<FolderCase> {
 protected:
  // Writes the bytes as they are, past the store's own checks. For the meta family it also puts an
  // empty record of the same id into the championships folder, since a meta part without its
  // championship would be missing from the list for a reason that has nothing to do with decoding.
  void Put(const std::string& id, const std::string& content) {
    const FolderCase& c = GetParam();
    dir_.Write(fs::path("shared") / c.file(id), content);
    if (c.also != nullptr) dir_.Write(fs::path("shared") / c.also / (id + ".json"), "{}");
  }
};

TEST_P(FolderDecodeTest, UndecodableRecordIsAnErrorForFindAndSkippedByList) {
  const FolderCase& c = GetParam();
  const std::string key = c.key;
  const std::string id = kBadID;
  std::vector<std::string> bad = {
      "[{\"" + key + "\":\"" + id + "\"}]",  // a list where a record belongs
      "{\"" + key + "\":5}",                 // a key that is no text
  };
  if (c.uuid_key) bad.push_back("{\"" + key + "\":\"not-a-uuid\"}");
  if (c.times) {
    // Two texts that are no time, a number and an object. The lower-case "deleted" must be caught
    // as well, so member names are matched regardless of case, and 30 February shows that the day
    // is checked against the month.
    for (const char* time : {R"("Deleted":"yesterday")", R"("Updated":5)",
                             R"("deleted":"2021-02-30T00:00:00Z")", R"("Updated":{})"}) {
      bad.push_back("{\"" + key + "\":\"" + id + "\"," + time + "}");
    }
  }
  // The readable neighbour is written once and stays through the loop, while the bad file is
  // overwritten on each turn. It shows that a list skips the bad record without losing the others.
  Put(kGoodID, "{\"" + key + "\":\"" + kGoodID + "\",\"Updated\":\"2020-01-01T00:00:00Z\"}");
  for (const std::string& content : bad) {
    SCOPED_TRACE(content);
    Put(id, content);
    auto found = c.find(store_, id);
    ASSERT_FALSE(found) << found->dump();
    // Both the error's kind and its text are checked. A caller told "not found" could go on to
    // create a record and overwrite the one that is merely unreadable.
    EXPECT_FALSE(found.error().IsNotFound());
    EXPECT_EQ(found.error().message().find("not found"), std::string::npos)
        << found.error().message();
    auto listed = c.list(store_);
    ASSERT_TRUE(listed) << listed.error().message();
    // One entry means that the bad record was skipped and the good one kept; the list as a whole
    // still succeeds.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0][key], kGoodID);
  }
}

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.family; }
// Family names serve directly as test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Families, FolderDecodeTest, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.family); });

TEST_F(StoreDecodeTest, UpsertOfAValueThatIsNoRecordIsRefused) {
  // DeleteCustomRace belongs here because it takes the record itself, not a key, and so has to
  // check what it is given.
  const std::function<Result<>(const JSONStore&, Record&)> upserts[] = {
      [](const JSONStore& s, Record& r) { return s.UpsertCustomRace(r); },
      [](const JSONStore& s, Record& r) { return s.DeleteCustomRace(r); },
      [](const JSONStore& s, Record& r) { return s.UpsertChampionship(r); },
      [](const JSONStore& s, Record& r) { return s.UpsertChampionshipMeta(r); },
      [](const JSONStore& s, Record& r) { return s.UpsertRaceWeekend(r); },
      [](const JSONStore& s, Record& r) { return s.UpsertAccount(r); },
      [](const JSONStore& s, Record& r) { return s.UpsertAutoFillEntrant(r, false); },
  };
  for (size_t i = 0; i < std::size(upserts); ++i) {
    SCOPED_TRACE(i);
    // A list of two numbers. It is made anew on each turn, so a change by one function cannot hide
    // behind another.
    Record value = {1, 2};
    EXPECT_FALSE(upserts[i](store_, value));
    // The refusal comes before any stamping or trimming: the caller's value is untouched.
    EXPECT_EQ(value, Record({1, 2}));
  }
  // Not even the shared folder was created, so the value was refused before anything reached the
  // disk.
  EXPECT_FALSE(fs::exists(dir_.path() / "shared"));
}

TEST_F(StoreDecodeTest, NullRecordReadsAsTheEmptyRecord) {
  // JSON null is the exception to the wrong-kind rule: it loads as a record without members. The
  // missing ID is no error here, unlike an ID that is not text.
  dir_.Write("shared/race_weekends/" + std::string(kBadID) + ".json", "null");
  auto weekend = store_.LoadRaceWeekend(kBadID);
  ASSERT_TRUE(weekend) << weekend.error().message();
  EXPECT_EQ(*weekend, ordered_json::object());
}

// A soft delete given a key loads the record and upserts it: the file written is the one the
// record's own key names, whatever file it was loaded from.
struct SoftDeleteCase {
  const char* family;
  // Called with both ids, once for the file the record is read from and once for the file the
  // delete should write.
  std::function<std::string(const std::string&)> file;    // from the key, under the shared folder
  std::function<std::string(const std::string&)> record;  // the stored bytes of a record with key
  std::function<Result<>(const JSONStore&, const std::string&)> remove;
  // A function of its own for each family, because groups are judged through their decoded form
  // and the others by the Deleted member.
  std::function<bool(const std::string&)> deleted;  // whether the stored bytes are soft-deleted
};

// Bytes that do not decode and records without the member count as not deleted, so a broken write
// cannot pass for a delete. The comparison is on text: any spelling other than this exact zero
// time counts as deleted.
bool DeletedMember(const std::string& bytes) {
  auto record = DecodeRecord(bytes);
  if (!record || !record->contains("Deleted")) return false;
  return (*record)["Deleted"] != "0001-01-01T00:00:00Z";
}

// A group carries its id inside Permissions, so that object has to exist before the id is set. The
// id must be a well-formed UUID, since the parse result is used unchecked.
Group GroupWith(const std::string& id) {
  Group group;
  group.Name = "Stewards";
  group.Permissions = std::make_shared<GroupPermissions>();
  group.Permissions->ID = *ParseUuid(id);
  return group;
}

// Three families need no more than their key in the stored record. The group goes through
// EncodeGroup, so that the bytes have the layout the store expects.
const SoftDeleteCase kSoftDeleteCases[] = {
    {"race_weekends", [](const std::string& k) { return "race_weekends/" + k + ".json"; },
     [](const std::string& k) { return R"({"ID":")" + k + R"("})"; },
     [](const JSONStore& s, const std::string& k) { return s.DeleteRaceWeekend(k); },
     DeletedMember},
    {"championships", [](const std::string& k) { return "championships/" + k + ".json"; },
     [](const std::string& k) { return R"({"ID":")" + k + R"("})"; },
     [](const JSONStore& s, const std::string& k) { return s.DeleteChampionship(k); },
     DeletedMember},
    {"accounts", [](const std::string& k) { return "accounts/" + k + ".json"; },
     [](const std::string& k) { return R"({"Name":")" + k + R"("})"; },
     [](const JSONStore& s, const std::string& k) { return s.DeleteAccount(k); }, DeletedMember},
    {"groups", [](const std::string& k) { return "groups/" + k + ".json"; },
     [](const std::string& k) { return EncodeRecord(EncodeGroup(GroupWith(k))); },
     [](const JSONStore& s, const std::string& k) {
       // DeleteGroup also wants a registry; a new, empty one for each call keeps the case
       // independent of other groups.
       GroupRegistry registry;
       return s.DeleteGroup(*ParseUuid(k), registry);
     },
     [](const std::string& bytes) {
       auto group = DecodeGroup(*DecodeRecord(bytes));
       // Deleted is a time here rather than text, so being set is tested with IsZero instead of
       // against the year 1 string.
       return group && !group->Deleted.IsZero();
     }},
};

class SoftDeleteTest : public StoreDecodeTest,
                       public ::testing::WithParamInterface<SoftDeleteCase> {};

TEST_P(SoftDeleteTest, WritesUnderTheRecordsOwnKey) {
  const SoftDeleteCase& c = GetParam();
  // The record of kGoodID stored under the file of kBadID.
  const fs::path given = fs::path("shared") / c.file(kBadID);
  // File name and content disagree on purpose: the file named aaaaaaaa-... holds a record whose
  // key is bbbbbbbb-....
  const std::string stored = c.record(kGoodID);
  dir_.Write(given, stored);
  auto removed = c.remove(store_, kBadID);
  ASSERT_TRUE(removed) << removed.error().message();
  // The file the record was loaded from keeps its bytes and gains no deletion mark, so a later
  // load by that id would still see a live record.
  EXPECT_EQ(dir_.Read(given), stored);
  // This file did not exist before the delete; the upsert inside it created the file from the
  // record's own key.
  const std::string written = dir_.Read(fs::path("shared") / c.file(kGoodID));
  EXPECT_TRUE(c.deleted(written)) << written;
}

void PrintTo(const SoftDeleteCase& c, std::ostream* os) { *os << c.family; }
INSTANTIATE_TEST_SUITE_P(Families, SoftDeleteTest, ::testing::ValuesIn(kSoftDeleteCases),
                         [](const auto& info) { return std::string(info.param.family); });

TEST_F(StoreDecodeTest, DeletingAChampionshipLoadsItWithItsWeekendsFirst) {
  ordered_json championship = {{"ID", kBadID},
                               {"Events", {{{"Name", "round 1"}, {"RaceWeekendID", kGoodID}}}}};
  // Storing succeeds although the weekend is absent, since an upsert does not look up the weekends
  // that events name.
  ASSERT_TRUE(store_.UpsertChampionship(championship));
  const fs::path file = fs::path("shared/championships") / (std::string(kBadID) + ".json");
  const std::string stored = dir_.Read(file);

  // The weekend the championship names does not exist: the load fails, and so does the delete.
  auto deleted = store_.DeleteChampionship(kBadID);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "rdsk: race weekend not found");
  // The failed delete must leave the championship as it was, without a mark.
  EXPECT_EQ(dir_.Read(file), stored);

  ordered_json weekend = {{"ID", kGoodID}};
  ASSERT_TRUE(store_.UpsertRaceWeekend(weekend));
  // Nothing changed but the presence of the weekend, so the earlier failure came from that lookup
  // alone.
  ASSERT_TRUE(store_.DeleteChampionship(kBadID));
  EXPECT_TRUE(DeletedMember(dir_.Read(file)));
  // The load inside the delete attached the weekend, and the write has to leave it out again. The
  // closing quote keeps the stored RaceWeekendID from matching.
  EXPECT_EQ(dir_.Read(file).find("RaceWeekend\""), std::string::npos);
}

TEST_F(StoreDecodeTest, PurgeStopsAtARecordItCannotDecode) {
  ASSERT_TRUE(store_.encodeFile(Shared(), "custom_races/a.json",
                                {{"Deleted", "2021-02-30T00:00:00Z"}}));  // no such day
  // Old enough to be purged by itself, so its survival below shows that the unreadable a.json
  // stopped the purge.
  ASSERT_TRUE(
      store_.encodeFile(Shared(), "custom_races/b.json", {{"Deleted", "2020-01-01T00:00:00Z"}}));
  // Records deleted before this time are removed; the 2020 marks in this test lie well before it.
  auto cutoff = Timestamp::Parse("2025-01-01T00:00:00Z");
  auto purged = store_.CleanUpSoftDeletedContent(*cutoff);
  ASSERT_FALSE(purged);
  // The message must name the bad date, which tells the maintainer what to mend in the file.
  EXPECT_NE(purged.error().message().find("day out of range"), std::string::npos)
      << purged.error().message();
  EXPECT_TRUE(fs::exists(dir_.path() / "shared/custom_races/a.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "shared/custom_races/b.json"));

  // Other members do not matter to the purge, but the record must be one.
  ASSERT_TRUE(store_.encodeFile(Shared(), "custom_races/a.json",
                                {{"Updated", 5}, {"Deleted", "2020-01-01T00:00:00Z"}}));
  ASSERT_TRUE(store_.CleanUpSoftDeletedContent(*cutoff));
  // "Updated" holding 5 makes a find fail in FolderDecodeTest, but the purge looks at the deletion
  // time and removes the file all the same.
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/custom_races/a.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/custom_races/b.json"));
  // The same old deletion time, but inside a list. The purge must not reach into it, and has to
  // fail and keep the file. Using another folder shows that the rule is not special to custom
  // races.
  dir_.Write("shared/race_weekends/c.json", R"([{"Deleted":"2020-01-01T00:00:00Z"}])");
  EXPECT_FALSE(store_.CleanUpSoftDeletedContent(*cutoff));
  EXPECT_TRUE(fs::exists(dir_.path() / "shared/race_weekends/c.json"));
}

}  // namespace
}  // namespace msup::store
