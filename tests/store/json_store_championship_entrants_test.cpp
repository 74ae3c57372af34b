/*
 * Exercises the store's championships and its list of auto-fill entrants against real files in a
 * temporary folder. A championship is kept as two files, a meta part without events and the whole
 * record, and loading it joins in the race weekends that its events name. Entrants share one list
 * file, which upsert and delete read, change and write back. The tests look at the raw bytes as
 * well as the loaded records, and write files directly where the store's own stamping or matching
 * would get in the way.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/json_store.h"
#include "store/store_fixture.h"

namespace msup::store {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Lower case on purpose: file names are built from this form, while the first test stores and
// loads the same id in upper case.
constexpr const char* kChampionshipID = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
constexpr const char* kWeekendID = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";

class ChampionshipStoreTest : public StoreFixture {
 protected:
  // These helpers give paths relative to the temporary folder. They repeat the store's naming
  // rather than ask it, so a change of layout makes the tests fail.
  static std::string ChampionshipFile(const std::string& id) {
    return "shared/championships/" + id + ".json";
  }
  static std::string MetaFile(const std::string& id) {
    return "shared/championships_meta/" + id + "_meta.json";
  }
};

TEST_F(ChampionshipStoreTest, UpsertWritesStampedMetaWithoutEventsThenWholeChampionship) {
  // The id is in upper case, yet the files are looked for under the lower-case name: the store
  // folds the case for the file name and leaves the ID member as given. The nested braces around
  // "round 1" build a list holding one object.
  ordered_json championship = {
      {"ID", "AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA"},
      {"Name", "<Cup>"},
      {"Events", {{{"Name", "round 1"}}}},
      {"Deleted", "0001-01-01T00:00:00Z"},
  };
  ASSERT_TRUE(store_.UpsertChampionship(championship));
  ASSERT_TRUE(championship["Updated"].is_string());
  const std::string updated = championship["Updated"];
  // The year 1 time stands for "not set", so a stamp equal to it would mean that nothing was
  // stamped.
  ASSERT_NE(updated, "0001-01-01T00:00:00Z");

  // The meta part is the championship without its events, written with the same stamp.
  EXPECT_EQ(dir_.Read(MetaFile(kChampionshipID)),
            R"({"ID":"AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA","Name":"\u003cCup\u003e",)"
            R"("Deleted":"0001-01-01T00:00:00Z","Updated":")" +
                updated + "\"}\n");
  auto meta = store_.LoadChampionshipMeta(kChampionshipID);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_FALSE(meta->contains("Events"));

  auto loaded = store_.LoadChampionship("AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA");
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Loading by the upper-case id finds the same file, and the record equals the caller's copy
  // including the new stamp.
  EXPECT_EQ(*loaded, championship);
  EXPECT_EQ((*loaded)["Events"][0]["Name"], "round 1");
}

TEST_F(ChampionshipStoreTest, MetaIsWrittenBeforeTheChampionship) {
  // The championships folder cannot be created (a file stands in its place): the meta file must
  // already be there when the championship's own write fails.
  dir_.Write("shared/championships", "not a folder");
  // The events list is empty, so no weekend lookup can be the cause of the failures below; they
  // come from the blocked folders.
  ordered_json championship = {{"ID", kChampionshipID}, {"Events", ordered_json::array()}};
  EXPECT_FALSE(store_.UpsertChampionship(championship));
  EXPECT_TRUE(fs::exists(dir_.path() / MetaFile(kChampionshipID)));

  // And a failing meta write stops the upsert before the championship is written.
  fs::remove(dir_.path() / "shared/championships");
  // The first half left a real meta folder behind. It has to go before a plain file can take its
  // place and block the meta write.
  fs::remove_all(dir_.path() / "shared/championships_meta");
  dir_.Write("shared/championships_meta", "not a folder");
  EXPECT_FALSE(store_.UpsertChampionship(championship));
  EXPECT_FALSE(fs::exists(dir_.path() / ChampionshipFile(kChampionshipID)));
}

TEST_F(ChampionshipStoreTest, SoftDeletedOrMissingIsNotFound) {
  ordered_json championship = {{"ID", kChampionshipID}, {"Name", "gone"}};
  ASSERT_TRUE(store_.UpsertChampionship(championship));
  ASSERT_TRUE(store_.DeleteChampionship(kChampionshipID));

  // Deleting marks the record and keeps its file, so "not found" below comes from the mark and not
  // from a missing file.
  EXPECT_TRUE(fs::exists(dir_.path() / ChampionshipFile(kChampionshipID)));
  auto loaded = store_.LoadChampionship(kChampionshipID);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "rdsk: championship not found");
  EXPECT_TRUE(store_.ListChampionships()->empty());
  EXPECT_TRUE(store_.ListChampionshipMeta()->empty());  // the meta part is marked deleted too

  // The first id is already soft-deleted and the second was never stored; both give the same
  // error, so a repeated delete does not pass as a success.
  for (const char* id : {kChampionshipID, "cccccccc-cccc-cccc-cccc-cccccccccccc"}) {
    SCOPED_TRACE(id);
    auto again = store_.DeleteChampionship(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "rdsk: championship not found");
  }
}

TEST_F(ChampionshipStoreTest, ListIsNewestFirstAndSkipsBadFiles) {
  // The expected order 2, 3, 1 matches neither rising nor falling file names, so it can come only
  // from the times. The +01:00 entry is 2021-12-31T23:00:00Z, still later than June 2021.
  const std::pair<const char*, const char*> kStored[] = {
      {"11111111-1111-1111-1111-111111111111", "2020-01-01T00:00:00Z"},
      {"22222222-2222-2222-2222-222222222222", "2022-01-01T00:00:00+01:00"},
      {"33333333-3333-3333-3333-333333333333", "2021-06-01T00:00:00.5Z"},
  };
  for (const auto& [id, updated] : kStored) {
    // Written directly because UpsertChampionship would replace Updated with its own stamp and the
    // chosen times would be lost.
    ASSERT_TRUE(store_.encodeFile(Shared(), std::string("championships/") + id + ".json",
                                  {{"ID", id}, {"Updated", updated}}));
  }
  // Cut-off JSON: the list has to leave it out and still succeed with the other three.
  dir_.Write("shared/championships/broken.json", "{");
  auto list = store_.ListChampionships();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["ID"], "22222222-2222-2222-2222-222222222222");
  EXPECT_EQ((*list)[1]["ID"], "33333333-3333-3333-3333-333333333333");
  EXPECT_EQ((*list)[2]["ID"], "11111111-1111-1111-1111-111111111111");
}

TEST_F(ChampionshipStoreTest, LoadAttachesTheRaceWeekendOfEachEventThatNamesOne) {
  ordered_json weekend = {{"ID", kWeekendID}, {"Name", "weekend"}};
  // The upsert may add members to weekend, and the comparison further down relies on this updated
  // copy.
  ASSERT_TRUE(store_.UpsertRaceWeekend(weekend));
  // The first three events name no weekend: one lacks the member, one has it empty and one holds
  // the zero id. The last names the stored weekend, so index 3 is the one that gains a
  // RaceWeekend.
  ordered_json championship = {
      {"ID", kChampionshipID},
      {"Events",
       {{{"Name", "plain"}},
        {{"Name", "empty"}, {"RaceWeekendID", ""}},
        {{"Name", "zero"}, {"RaceWeekendID", "00000000-0000-0000-0000-000000000000"}},
        {{"Name", "weekend"}, {"RaceWeekendID", kWeekendID}}}},
  };
  ASSERT_TRUE(store_.UpsertChampionship(championship));

  auto loaded = store_.LoadChampionship(kChampionshipID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const auto& events = (*loaded)["Events"];
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(events[i].contains("RaceWeekend")) << i;
  EXPECT_EQ(events[3]["RaceWeekend"], weekend);
  // The list decodes the files only, and the attached weekend is not written back.
  EXPECT_FALSE((*store_.ListChampionships())[0]["Events"][3].contains("RaceWeekend"));
  ASSERT_TRUE(store_.UpsertChampionship(*loaded));
  EXPECT_TRUE((*loaded)["Events"][3].contains("RaceWeekend"));  // the caller's copy keeps it
  // The closing quote in the search text matters: without it the RaceWeekendID member, which is
  // rightly stored, would match.
  EXPECT_EQ(dir_.Read(ChampionshipFile(kChampionshipID)).find("RaceWeekend\""), std::string::npos);

  // A weekend that cannot be loaded fails the whole load.
  ASSERT_TRUE(store_.DeleteRaceWeekend(kWeekendID));
  auto deleted = store_.LoadChampionship(kChampionshipID);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "rdsk: race weekend not found");
  // The soft delete left the weekend's file in place, so it is removed by hand to test the absent
  // file as well. Both states must give the same error.
  fs::remove(dir_.path() / "shared/race_weekends" / (std::string(kWeekendID) + ".json"));
  auto missing = store_.LoadChampionship(kChampionshipID);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rdsk: race weekend not found");
}

class EntrantStoreTest : public StoreFixture {
 protected:
  std::string Entrants() const { return dir_.Read("shared/entrants.json"); }

  // Stores `entrants` as the whole list.
  void Store(const ordered_json& entrants) {
    // Skips the upsert's trimming and matching, so a test can set up any list it likes, even one
    // with the same entrant twice.
    ASSERT_TRUE(store_.encodeFile(Shared(), "entrants.json", entrants));
  }
};

// Member order matters in these records, since some tests compare the file with their dumped text.
const ordered_json kAlice = {{"ID", "11111111-1111-1111-1111-111111111111"},
                             {"GUID", "765"},
                             {"Name", "Alice"},
                             {"IsVIP", true}};
const ordered_json kNoGuid = {{"ID", "dddddddd-dddd-dddd-dddd-dddddddddddd"},
                              {"GUID", ""},
                              {"Name", "Bob"},
                              {"IsVIP", false}};
const ordered_json kCarol = {{"ID", "33333333-3333-3333-3333-333333333333"},
                             {"GUID", "Bob"},
                             {"Name", "Carol"},
                             {"IsVIP", false}};

TEST_F(EntrantStoreTest, MissingFileIsAnEmptyList) {
  auto list = store_.ListAutoFillEntrants();
  ASSERT_TRUE(list) << list.error().message();
  // A missing file counts as a list with nothing in it, so reading before the first upsert
  // succeeds and a search ends in "entrant not found".
  EXPECT_TRUE(list->empty());
  auto found = store_.FindAutoFillEntrantByID("11111111-1111-1111-1111-111111111111");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "rdsk: entrant not found");
}

TEST_F(EntrantStoreTest, UpsertReplacesTheSameGuidKeepingItsIdAndVipMark) {
  Store({kAlice, kNoGuid});
  // The order false, true is needed. Alice starts as VIP; the first round must keep her mark and
  // the second overwrites it with false. In the other order the mark would already be gone when
  // the round that expects it kept runs.
  for (bool update_vip : {false, true}) {
    SCOPED_TRACE(update_vip);
    // The GUID matches after trimming: " \t765\n" becomes "765". The new ID is dropped in favour
    // of the stored one, so references to the entrant stay valid.
    ordered_json again = {{"ID", "99999999-9999-9999-9999-999999999999"},
                          {"GUID", " \t765\n"},
                          {"Name", "  Alice B. "},
                          {"IsVIP", false}};
    ASSERT_TRUE(store_.UpsertAutoFillEntrant(again, update_vip));
    const ordered_json want = {{"ID", "11111111-1111-1111-1111-111111111111"},
                               {"GUID", "765"},
                               {"Name", "Alice B."},
                               {"IsVIP", !update_vip}};
    // The caller's record is changed to what was stored, with trimmed texts, the old ID and the
    // resulting VIP mark.
    EXPECT_EQ(again, want);
    auto list = store_.ListAutoFillEntrants();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);  // replaced in place, nothing appended
    EXPECT_EQ((*list)[0], want);
    EXPECT_EQ((*list)[1], kNoGuid);
  }
}

TEST_F(EntrantStoreTest, UpsertAppendsANewGuid) {
  ordered_json alice = kAlice;
  // Upsert changes its argument, so the shared constant is copied first.
  ASSERT_TRUE(store_.UpsertAutoFillEntrant(alice, false));  // creates the file
  ordered_json carol = kCarol;
  carol["Name"] = " Carol ";
  ASSERT_TRUE(store_.UpsertAutoFillEntrant(carol, false));
  EXPECT_EQ(Entrants(), ordered_json({kAlice, kCarol}).dump() + "\n");
  auto found = store_.FindAutoFillEntrantByID("33333333-3333-3333-3333-333333333333");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, kCarol);
}

struct DeleteCase {
  const char* name;
  const char* key;
  std::vector<ordered_json> left;  // the list after the delete
};

class DeleteEntrantTest : public EntrantStoreTest,
                          public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteEntrantTest, RemovesTheFirstMatchOnly) {
  const DeleteCase& c = GetParam();
  // kNoGuid's name equals kCarol's GUID, and kAlice appears twice: only the first match goes.
  Store({kAlice, kNoGuid, kCarol, kAlice});
  ASSERT_TRUE(store_.DeleteAutoFillEntrant(c.key));
  EXPECT_EQ(Entrants(), ordered_json(c.left).dump() + "\n");
}

// The place in the list decides, not the kind of key: "Bob" removes kNoGuid at index 1 by name,
// although kCarol at index 2 has "Bob" as GUID. This table has to stay below the entrant
// constants, because it copies them during static initialization, which follows the order of
// definition.
const DeleteCase kDeleteCases[] = {
    {"ByGuid", "765", {kNoGuid, kCarol, kAlice}},
    {"ByNameWhereGuidIsEmpty", "Bob", {kAlice, kCarol, kAlice}},
    {"ById", "33333333-3333-3333-3333-333333333333", {kAlice, kNoGuid, kAlice}},
    {"ByIdInUpperCase", "DDDDDDDD-DDDD-DDDD-DDDD-DDDDDDDDDDDD", {kAlice, kCarol, kAlice}},
    // A name is no key where the entrant has a GUID.
    {"NameOfEntrantWithGuid", "Carol", {kAlice, kNoGuid, kCarol, kAlice}},
};
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Keys, DeleteEntrantTest, ::testing::ValuesIn(kDeleteCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(EntrantStoreTest, DeleteOfAnUnknownKeyWritesNothing) {
  // Bytes that the store would never write: any rewrite would change them.
  dir_.Write("shared/entrants.json", "[ {\"GUID\": \"765\", \"Name\": \"Alice\"} ]  trailing");
  // A key without a match is a success, not an error. The list also still reads although other
  // text follows it.
  ASSERT_TRUE(store_.DeleteAutoFillEntrant("nobody"));
  EXPECT_EQ(Entrants(), "[ {\"GUID\": \"765\", \"Name\": \"Alice\"} ]  trailing");

  // Without a file there is nothing to match, and no file is created.
  fs::remove(dir_.path() / "shared/entrants.json");
  ASSERT_TRUE(store_.DeleteAutoFillEntrant("765"));
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/entrants.json"));
}

TEST_F(EntrantStoreTest, FileThatIsNoListIsAnErrorNotOverwritten) {
  dir_.Write("shared/entrants.json", "{\"GUID\":\"765\"}");
  EXPECT_FALSE(store_.ListAutoFillEntrants());
  ordered_json alice = kAlice;
  // The upsert has to read the list before it can change it, so the failed read stops it ahead of
  // any write.
  EXPECT_FALSE(store_.UpsertAutoFillEntrant(alice, false));
  EXPECT_EQ(Entrants(), "{\"GUID\":\"765\"}");
}

}  // namespace
}  // namespace msup::store
