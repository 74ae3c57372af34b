#include "store/json_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "store/record_format.h"
#include "support/temp_dir.h"

namespace msup::store {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

class JSONStoreTest : public ::testing::Test {
 protected:
  std::string Base() const { return (dir_.path() / "base").string(); }
  std::string Shared() const { return (dir_.path() / "shared").string(); }

  msup::testing::TempDir dir_;
  // Built directly rather than with NewJSONStore, so that no watcher thread is started.
  JSONStore store_{Base(), Shared()};
};

TEST_F(JSONStoreTest, LoadServerOptionsCreatesMissingBaseFolderWithDefaults) {
  auto options = store_.LoadServerOptions();
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->Name, "Assetto Corsa Server");
  EXPECT_EQ(options->UDPPort, 9600);
  EXPECT_EQ(options->TCPPort, 9600);
  EXPECT_EQ(options->HTTPPort, 8081);
  struct stat st {};
  ASSERT_EQ(::stat(Base().c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat((Base() + "/server_options.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(JSONStoreTest, LoadServerOptionsReturnsDefaultsAlongsideAFailedWrite) {
  // A dangling link as the base folder: the read finds no file, and the write cannot create it.
  fs::create_symlink(dir_.path() / "nowhere", Base());
  auto loaded = store_.LoadServerOptionsWithWrite();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->options, ConfigDefault());
  EXPECT_FALSE(loaded->write);
  EXPECT_FALSE(store_.LoadServerOptions());
}

TEST_F(JSONStoreTest, LoadServerOptionsFailsWhenBaseIsAFile) {
  dir_.Write("base", "a plain file where the folder should be");
  auto loaded = store_.LoadServerOptionsWithWrite();
  ASSERT_FALSE(loaded);  // "not a directory" is no "does not exist": no defaults
}

TEST_F(JSONStoreTest, LoadServerOptionsFailsOnInvalidFile) {
  dir_.Write("base/server_options.json", "{\"Name\":");
  auto options = store_.LoadServerOptions();
  ASSERT_FALSE(options);
  EXPECT_EQ(dir_.Read("base/server_options.json"), "{\"Name\":");
}

TEST_F(JSONStoreTest, UpsertServerOptionsTruncatesLongerFile) {
  dir_.Write("base/server_options.json", std::string(20000, ' ') + "{}");
  GlobalServerConfig options;
  options.Name = "<b>";
  ASSERT_TRUE(store_.UpsertServerOptions(options));
  std::string bytes = dir_.Read("base/server_options.json");
  EXPECT_EQ(bytes.rfind("{\"Name\":\"\\u003cb\\u003e\",", 0), 0u) << bytes.substr(0, 40);
  EXPECT_EQ(bytes.find('}', bytes.size() - 2), bytes.size() - 2);
  auto back = store_.LoadServerOptions();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "<b>");
}

TEST_F(JSONStoreTest, MetaValues) {
  ASSERT_TRUE(store_.SetMeta("version", 125));
  EXPECT_EQ(dir_.Read("base/meta/version.json"), "125\n");
  auto version = store_.GetMeta("version");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 125);

  auto missing = store_.GetMeta("never");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rdsk: value not set");

  dir_.Write("base/meta/broken.json", "{not json");
  auto broken = store_.GetMeta("broken");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message(), "rdsk: value not set");
  EXPECT_NE(broken.error().message().find("parse error"), std::string::npos);
}

TEST_F(JSONStoreTest, ListFiles) {
  dir_.Write("list/a.json", "{}");
  dir_.Write("list/b.txt", "");
  dir_.Write("list/.json", "");
  dir_.Write("list/x.JSON", "");
  fs::create_directories(dir_.path() / "list" / "c.json");
  auto names = store_.listFiles((dir_.path() / "list").string());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"", "a", "b.txt", "x.JSON"}));

  auto missing = store_.listFiles((dir_.path() / "missing").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  EXPECT_FALSE(store_.listFiles((dir_.path() / "list" / "a.json").string()));
}

TEST_F(JSONStoreTest, FilePrimitives) {
  ASSERT_TRUE(store_.writeFile(Base(), "x/./y/../z.bin", "bytes"));
  EXPECT_EQ(dir_.Read("base/x/z.bin"), "bytes");
  auto read = store_.readFile(Base(), "x/z.bin");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "bytes");

  dir_.Write("base/two.json", "{\"a\":1} {\"a\":2}");
  auto first = store_.decodeFile(Base(), "two.json");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);

  auto missing = store_.decodeFile(Base(), "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());

  ASSERT_TRUE(store_.deleteFile(Base(), "x/z.bin"));
  auto gone = store_.deleteFile(Base(), "x/z.bin");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotFound());
}

TEST_F(JSONStoreTest, AuditEntriesAreCapped) {
  auto none = store_.GetAuditEntries();
  ASSERT_FALSE(none);  // a missing file is an error here
  ordered_json full = ordered_json::array();
  for (int i = 0; i < 1000; ++i) full.push_back({{"n", i}});
  ASSERT_TRUE(store_.encodeFile(Base(), "audit.json", full));
  ASSERT_TRUE(store_.AddAuditEntry({{"n", 1000}}));
  auto entries = store_.GetAuditEntries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 981u);
  EXPECT_EQ(entries->front()["n"], 20);
  EXPECT_EQ(entries->back()["n"], 1000);
  ASSERT_TRUE(store_.ClearAuditEntries());
  EXPECT_FALSE(fs::exists(dir_.path() / "base" / "audit.json"));
}

TEST_F(JSONStoreTest, CustomRacesSoftDeleteSortAndZeroUuid) {
  ordered_json zero = {{"UUID", "00000000-0000-0000-0000-000000000000"}, {"Name", "default"}};
  ordered_json older = {{"UUID", "11111111-1111-1111-1111-111111111111"}, {"Name", "older"}};
  ordered_json newer = {{"UUID", "22222222-2222-2222-2222-222222222222"}, {"Name", "newer"}};
  ordered_json gone = {{"UUID", "33333333-3333-3333-3333-333333333333"}, {"Name", "gone"}};
  for (auto* race : {&zero, &older, &newer, &gone}) ASSERT_TRUE(store_.UpsertCustomRace(*race));
  // Updated stamps may share a clock tick: set them apart explicitly.
  older["Updated"] = "2020-01-01T00:00:00Z";
  newer["Updated"] = "2021-01-01T00:00:00.5+01:00";
  ASSERT_TRUE(
      store_.encodeFile(Shared(), "custom_races/11111111-1111-1111-1111-111111111111.json", older));
  ASSERT_TRUE(
      store_.encodeFile(Shared(), "custom_races/22222222-2222-2222-2222-222222222222.json", newer));
  ASSERT_TRUE(store_.DeleteCustomRace(gone));
  dir_.Write("shared/custom_races/bad.json", "{");

  auto races = store_.ListCustomRaces();
  ASSERT_TRUE(races);
  ASSERT_EQ(races->size(), 2u);
  EXPECT_EQ((*races)[0]["Name"], "newer");
  EXPECT_EQ((*races)[1]["Name"], "older");

  auto found = store_.FindCustomRaceByID("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["Name"], "default");
  auto deleted = store_.FindCustomRaceByID("33333333-3333-3333-3333-333333333333");
  ASSERT_TRUE(deleted);  // find returns the file as it is, soft-deleted or not
  EXPECT_NE((*deleted)["Deleted"], "0001-01-01T00:00:00Z");
}

TEST_F(JSONStoreTest, RaceWeekendSoftDeleteThenNotFound) {
  ordered_json weekend = {{"ID", "44444444-4444-4444-4444-444444444444"}, {"Name", "w"}};
  ASSERT_TRUE(store_.UpsertRaceWeekend(weekend));
  EXPECT_TRUE(weekend.contains("Updated"));
  ASSERT_TRUE(store_.LoadRaceWeekend("44444444-4444-4444-4444-444444444444"));
  ASSERT_TRUE(store_.DeleteRaceWeekend("44444444-4444-4444-4444-444444444444"));
  auto loaded = store_.LoadRaceWeekend("44444444-4444-4444-4444-444444444444");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "rdsk: race weekend not found");
  EXPECT_TRUE(
      fs::exists(dir_.path() / "shared/race_weekends/44444444-4444-4444-4444-444444444444.json"));
  auto missing = store_.LoadRaceWeekend("55555555-5555-5555-5555-555555555555");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rdsk: race weekend not found");
}

TEST_F(JSONStoreTest, AccountsAndLoginSessions) {
  ordered_json account = {{"ID", "66666666-6666-6666-6666-666666666666"}, {"Name", "admin"}};
  ASSERT_TRUE(store_.UpsertAccount(account));
  ASSERT_TRUE(store_.UpsertLoginSession({{"Selector", "sel2"}}, "admin"));
  ASSERT_TRUE(store_.UpsertLoginSession({{"Selector", "sel1"}}, "admin"));
  auto stored = store_.FindAccountByName("admin");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["LoginSessionIDs"].dump(), R"({"sel1":{},"sel2":{}})");
  ASSERT_TRUE(store_.DeleteLoginSession("sel2", "admin"));
  EXPECT_EQ((*store_.FindAccountByName("admin"))["LoginSessionIDs"].dump(), R"({"sel1":{}})");
  EXPECT_EQ(store_.ListLoginSessions()->size(), 1u);

  auto by_id = store_.FindAccountByID("66666666-6666-6666-6666-666666666666");
  ASSERT_TRUE(by_id);
  EXPECT_EQ((*by_id)["Name"], "admin");

  ASSERT_TRUE(store_.DeleteAccount("admin"));
  EXPECT_TRUE(store_.ListAccounts()->empty());
  auto none = store_.FindAccountByID("66666666-6666-6666-6666-666666666666");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "rdsk: account not found");
  EXPECT_EQ(store_.FindAccountByName("nobody").error().message(), "rdsk: account not found");
  EXPECT_FALSE(store_.FindAccountByName("../base/x"));
}

TEST_F(JSONStoreTest, OneFileFamiliesWithEmptyDefaults) {
  EXPECT_EQ(store_.LoadCustomChecksums()->dump(), R"({"entries":[]})");
  EXPECT_FALSE(fs::exists(dir_.path() / "shared" / "custom_checksums.json"));
  EXPECT_TRUE(store_.ListPrevFrames()->empty());
  EXPECT_TRUE(store_.ClearLastRaceEvent());
  EXPECT_EQ(store_.FindCustomRainByID("x").error().message(), "rdsk: rain preset not found");
}

TEST_F(JSONStoreTest, PurgeRemovesOnlyRecordsDeletedBeforeTheCutoff) {
  ASSERT_TRUE(
      store_.encodeFile(Shared(), "custom_races/a.json", {{"Deleted", "2020-01-01T00:00:00Z"}}));
  ASSERT_TRUE(
      store_.encodeFile(Shared(), "custom_races/b.json", {{"Deleted", "2030-01-01T00:00:00Z"}}));
  ASSERT_TRUE(store_.encodeFile(Shared(), "race_weekends/c.json", {{"Name", "live"}}));
  auto cutoff = Timestamp::Parse("2025-01-01T00:00:00Z");
  ASSERT_TRUE(store_.CleanUpSoftDeletedContent(*cutoff));
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/custom_races/a.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "shared/custom_races/b.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "shared/race_weekends/c.json"));

  dir_.Write("shared/championships/bad.json", "nope");
  EXPECT_FALSE(store_.CleanUpSoftDeletedContent(*cutoff));
}

TEST(NewJSONStore, StartsAWatcherOnlyWhenFoldersDiffer) {
  msup::testing::TempDir dir;
  const std::string base = dir.path().string();
  int64_t before = GroupsWatcherTasksStarted();
  auto same = NewJSONStore(base, base);
  EXPECT_FALSE(same->IsMultiServerStore());
  EXPECT_EQ(GroupsWatcherTasksStarted(), before);
  // The texts differ although they name the same folder.
  auto other = NewJSONStore(base, base + "/.");
  EXPECT_TRUE(other->IsMultiServerStore());
  EXPECT_EQ(GroupsWatcherTasksStarted(), before + 1);
  NewJSONStore(base, base + "/.");
  EXPECT_EQ(GroupsWatcherTasksStarted(), before + 2);
  EXPECT_FALSE(fs::exists(dir.path() / "server_options.json"));
}

}  // namespace
}  // namespace msup::store
