/*
 * Runs JSONStore against real files in a temporary folder and checks both what a call returns and
 * what it leaves on disk. Most tests share one pattern: prepare files through dir_ or the store's
 * own encodeFile, call one operation on store_, then compare the result, the exact bytes or the
 * presence of a file. Two roots are in play, a base folder and a shared folder. Much of the
 * checking concerns what a missing file means, since that differs by family: defaults, an empty
 * value or an error. Order within a test matters, as later steps work on files that earlier ones
 * left behind.
 */
#include "store/json_store.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/file_info.h"
#include "platform/file_mode.h"
#include "store/group_registry.h"
#include "store/groups_watcher.h"
#include "store/record_format.h"
#include "store/store_fixture.h"
#include "store/watcher.h"
#include "support/file_fixture.h"
#include "support/platform_limits.h"
#include "support/temp_dir.h"
#include "util/path.h"

namespace msup::store {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Adds nothing of its own: the store, the temporary folder and the two root paths come through
// StoreFixture. PluginOptionsTest below derives from this class to get the same setup.
class JSONStoreTest : public StoreFixture {};

// The first load finds no folder and no file, so it has to hand back the defaults and also create
// both. The permission checks further down rely on this one call having done the writing.
TEST_F(JSONStoreTest, LoadServerOptionsCreatesMissingBaseFolderWithDefaults) {
  auto options = store_.LoadServerOptions();
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->Name, "Assetto Corsa Server");
  EXPECT_EQ(options->UDPPort, 9600);
  EXPECT_EQ(options->TCPPort, 9600);
  EXPECT_EQ(options->HTTPPort, 8081);
  // The creation mask can be read here only by replacing it, so it is set to 0 and put back at
  // once, before anything else can create a file under the zero mask. With a mask of 022 the
  // expected modes are 0755 for the folder and 0644 for the file; with 027 they are 0750 and 0640.
  const platform::FileMode mask = platform::SetCreationMask(0);
  platform::SetCreationMask(mask);
  auto folder = platform::Stat(pathutil::PathFromUtf8(Base()));
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->permissions, msup::testing::Reported(0755 & ~mask, /*folder=*/true));
  auto file = platform::Stat(pathutil::PathFromUtf8(Base() + "/server_options.json"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->permissions, msup::testing::Reported(0666 & ~mask));
}

TEST_F(JSONStoreTest, LoadServerOptionsReturnsDefaultsAlongsideAFailedWrite) {
  // A dangling link as the base folder: the read finds no file, and the write cannot create it.
  auto linked = msup::testing::MakeSymlink(dir_.path() / "nowhere", Base());
  // The skip comes before the assertion, so a platform that cannot make symbolic links skips the
  // test instead of failing it.
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  auto loaded = store_.LoadServerOptionsWithWrite();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->options, ConfigDefault());
  // The two load calls report the same state differently. LoadServerOptionsWithWrite succeeds,
  // carries the defaults and keeps the failed write apart in its write member; LoadServerOptions
  // turns that failed write into a failure of the whole call.
  EXPECT_FALSE(loaded->write);
  EXPECT_FALSE(store_.LoadServerOptions());
}

TEST_F(JSONStoreTest, LoadServerOptionsFailsWhenBaseIsAFile) {
  dir_.Write("base", "a plain file where the folder should be");
  auto loaded = store_.LoadServerOptionsWithWrite();
  ASSERT_FALSE(loaded);  // "not a directory" is no "does not exist": no defaults
}

// Defaults stand in for a missing file, not for a damaged one. The cut-off text must still be
// there afterwards, because writing defaults over it would destroy settings that could be repaired
// by hand.
TEST_F(JSONStoreTest, LoadServerOptionsFailsOnInvalidFile) {
  dir_.Write("base/server_options.json", "{\"Name\":");
  auto options = store_.LoadServerOptions();
  ASSERT_FALSE(options);
  EXPECT_EQ(dir_.Read("base/server_options.json"), "{\"Name\":");
}

TEST_F(JSONStoreTest, UpsertServerOptionsTruncatesLongerFile) {
  // The old file is 20002 bytes long, far more than the new text. If the write did not cut the
  // file to its new length, the tail of spaces and the final {} would survive after the new
  // object.
  dir_.Write("base/server_options.json", std::string(20000, ' ') + "{}");
  GlobalServerConfig options;
  options.Name = "<b>";
  ASSERT_TRUE(store_.UpsertServerOptions(options));
  std::string bytes = dir_.Read("base/server_options.json");
  EXPECT_EQ(bytes.rfind("{\"Name\":\"\\u003cb\\u003e\",", 0), 0u) << bytes.substr(0, 40);
  // The search starts at the last byte but one and must hit right there, so one byte follows the
  // closing brace. A leftover old ending {} would have its brace in the last byte and give size -
  // 1 instead.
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

  // A value that was not set and a value that cannot be parsed must stay distinguishable: the
  // first has a fixed message callers can compare with, the second passes on the parser's error.
  dir_.Write("base/meta/broken.json", "{not json");
  auto broken = store_.GetMeta("broken");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message(), "rdsk: value not set");
  EXPECT_NE(broken.error().message().find("parse error"), std::string::npos);
}

// Covers the naming rules: the suffix .json is cut off, and case counts, so x.JSON keeps its
// ending. A file called just .json yields an empty name, other files are listed in full, and the
// folder c.json is left out although its name fits.
TEST_F(JSONStoreTest, ListFiles) {
  dir_.Write("list/a.json", "{}");
  dir_.Write("list/b.txt", "");
  dir_.Write("list/.json", "");
  dir_.Write("list/x.JSON", "");
  fs::create_directories(dir_.path() / "list" / "c.json");
  auto names = store_.listFiles((dir_.path() / "list").string());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"", "a", "b.txt", "x.JSON"}));

  // A missing folder counts as an empty list, so callers need no check of their own before the
  // first record is written. A path that names a file is an error instead.
  auto missing = store_.listFiles((dir_.path() / "missing").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  EXPECT_FALSE(store_.listFiles((dir_.path() / "list" / "a.json").string()));
}

TEST_F(JSONStoreTest, FilePrimitives) {
  // The dot segments are resolved: y and the .. after it cancel out, so the bytes land in
  // base/x/z.bin. The test does not create x beforehand; the write has to.
  ASSERT_TRUE(store_.writeFile(Base(), "x/./y/../z.bin", "bytes"));
  EXPECT_EQ(dir_.Read("base/x/z.bin"), "bytes");
  auto read = store_.readFile(Base(), "x/z.bin");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "bytes");

  // Decoding stops after the first JSON value. The second object is neither an error nor merged
  // in, so a has the value 1 and not 2.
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
  // Writing the array directly puts the log exactly at 1000 entries, numbered 0 to 999, without a
  // thousand separate additions.
  ASSERT_TRUE(store_.encodeFile(Base(), "audit.json", full));
  ASSERT_TRUE(store_.AddAuditEntry({{"n", 1000}}));
  auto entries = store_.GetAuditEntries();
  ASSERT_TRUE(entries);
  // The addition makes 1001 entries, which is over the limit, and the oldest 20 are dropped
  // together. Numbers 0 to 19 go and 20 to 1000 stay, which makes 981. The front and back checks
  // show that the cut is made at the old end.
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
  // The list holds pointers so that each upsert works on the named record itself; a list of the
  // records would hold copies.
  for (auto* race : {&zero, &older, &newer, &gone}) ASSERT_TRUE(store_.UpsertCustomRace(*race));
  // Updated stamps may share a clock tick: set them apart explicitly.
  older["Updated"] = "2020-01-01T00:00:00Z";
  // With its offset and fraction this stamp is the instant 2020-12-31T23:00:00.5Z, still later
  // than the one in older, so newer has to come first in the list.
  newer["Updated"] = "2021-01-01T00:00:00.5+01:00";
  ASSERT_TRUE(
      store_.encodeFile(Shared(), "custom_races/11111111-1111-1111-1111-111111111111.json", older));
  ASSERT_TRUE(
      store_.encodeFile(Shared(), "custom_races/22222222-2222-2222-2222-222222222222.json", newer));
  // This deletion keeps the file and marks the record, so it is the list that has to leave the
  // race out.
  ASSERT_TRUE(store_.DeleteCustomRace(gone));
  dir_.Write("shared/custom_races/bad.json", "{");

  // Five files are in the folder and two come back: the all-zero UUID, the soft-deleted race and
  // the unparsable bad.json are passed over. One damaged file therefore does not make the whole
  // list fail, whereas the purge does fail on such a file.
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
  // The upsert writes its time stamp into the caller's record as well as storing it, so the
  // argument has to be a modifiable object.
  EXPECT_TRUE(weekend.contains("Updated"));
  ASSERT_TRUE(store_.LoadRaceWeekend("44444444-4444-4444-4444-444444444444"));
  ASSERT_TRUE(store_.DeleteRaceWeekend("44444444-4444-4444-4444-444444444444"));
  // Unlike the lookup of a custom race, loading a weekend hides a soft-deleted record. It gives
  // the same message as for an ID that was never stored, although the file is still on disk.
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
  // The sessions were added as sel2, then sel1, yet sel1 comes first. ordered_json keeps insertion
  // order, so the sorted keys come from the store and not from the JSON type.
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
  // The name is used to form a file path, and this one points out of the accounts folder. The
  // lookup must fail; which error it gives is left open.
  EXPECT_FALSE(store_.FindAccountByName("../base/x"));
}

// Each of these reads finds no file and answers with an empty value, without creating the file.
// Clearing a missing race event counts as success too.
TEST_F(JSONStoreTest, OneFileFamiliesWithEmptyDefaults) {
  EXPECT_EQ(store_.LoadCustomChecksums()->dump(), R"({"entries":[]})");
  EXPECT_FALSE(fs::exists(dir_.path() / "shared" / "custom_checksums.json"));
  EXPECT_TRUE(store_.ListPrevFrames()->empty());
  EXPECT_TRUE(store_.ClearLastRaceEvent());
  EXPECT_EQ(store_.FindCustomRainByID("x").error().message(), "rdsk: rain preset not found");
}

// With a cutoff in 2025, a (deleted in 2020) goes and b (deleted in 2030) stays. The third record
// has no Deleted field at all, which must count as live.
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

// The plug-in options follow the server options' rule with their own file and defaults.
struct PluginOptionsCase {
  const char* file;
  // Both calls take the store as an argument because the table is built before any test, and so
  // before any fixture with a store, exists.
  std::function<Result<Record>(const JSONStore&, const Record&)> load;
  std::function<Result<>(const JSONStore&, const Record&)> upsert;
};

// One row for each plug-in; the test body is shared, so a further plug-in with the same behaviour
// needs just a row. The file name is also used to name the test.
const PluginOptionsCase kPluginOptionsCases[] = {
    {"stracker_options.json",
     [](const JSONStore& s, const Record& d) { return s.LoadStrackerOptions(d); },
     [](const JSONStore& s, const Record& o) { return s.UpsertStrackerOptions(o); }},
    {"kissmyrank_options.json",
     [](const JSONStore& s, const Record& d) { return s.LoadKissMyRankOptions(d); },
     [](const JSONStore& s, const Record& o) { return s.UpsertKissMyRankOptions(o); }},
    {"realpenalty_options.json",
     [](const JSONStore& s, const Record& d) { return s.LoadRealPenaltyOptions(d); },
     [](const JSONStore& s, const Record& o) { return s.UpsertRealPenaltyOptions(o); }},
};

class PluginOptionsTest : public JSONStoreTest,
                          public ::testing::WithParamInterface<PluginOptionsCase> {};

// Goes through three states of one file in turn: missing, valid and damaged. Each step starts from
// what the one before left on disk.
TEST_P(PluginOptionsTest, MissingFileIsWrittenFromTheDefaults) {
  const PluginOptionsCase& c = GetParam();
  const std::string file = std::string("base/") + c.file;
  const ordered_json defaults = {{"Enabled", false}, {"Path", "<plugin>"}, {"Port", 0}};
  auto loaded = c.load(store_, defaults);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, defaults);
  EXPECT_EQ(dir_.Read(file), R"({"Enabled":false,"Path":"\u003cplugin\u003e","Port":0})"
                             "\n");

  // A stored file is read as it is: the defaults are not merged in.
  ASSERT_TRUE(c.upsert(store_, {{"enabled", true}}));
  loaded = c.load(store_, defaults);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->dump(), R"({"enabled":true})");

  // Any other failure is returned, and the file is not replaced.
  dir_.Write(file, "{\"Enabled\":");
  EXPECT_FALSE(c.load(store_, defaults));
  EXPECT_EQ(dir_.Read(file), "{\"Enabled\":");
}

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of PluginOptionsCase. Without it, failures would show the parameter as raw bytes.
void PrintTo(const PluginOptionsCase& c, std::ostream* os) { *os << c.file; }
INSTANTIATE_TEST_SUITE_P(Files, PluginOptionsTest, ::testing::ValuesIn(kPluginOptionsCases),
                         [](const auto& info) {
                           // The part before the extension becomes the test's suffix, for example
                           // stracker_options. GoogleTest accepts only letters, digits and
                           // underscores there and requires each name to be unique, which limits
                           // the file names the table may hold.
                           return fs::path(info.param.file).stem().string();
                         });

TEST_F(JSONStoreTest, RenameAccountMovesTheFileWithoutRewritingIt) {
  ordered_json account = {{"Name", "old"}, {"Email", "a&b"}};
  ASSERT_TRUE(store_.UpsertAccount(account));
  const std::string bytes = dir_.Read("shared/accounts/old.json");

  ASSERT_TRUE(store_.RenameAccount("old", "new"));
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/accounts/old.json"));
  EXPECT_EQ(dir_.Read("shared/accounts/new.json"), bytes);  // still named "old" inside
  EXPECT_EQ(store_.FindAccountByName("old").error().message(), "rdsk: account not found");
  // The lookup goes by file name: the record is found as "new" even though its Name field still
  // says "old". Bringing the field into line is left to the caller.
  ASSERT_TRUE(store_.FindAccountByName("new"));

  // The old file must be readable: nothing is renamed otherwise.
  auto missing = store_.RenameAccount("old", "other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/accounts/other.json"));
  // Names that would leave the accounts folder are refused.
  EXPECT_FALSE(store_.RenameAccount("new", "../escaped"));
  EXPECT_TRUE(fs::exists(dir_.path() / "shared/accounts/new.json"));
}

// Account names and store folders are UTF-8 text; the files carry exactly those names on every
// platform (on Windows the narrow encoding of a plain path is not UTF-8).
TEST(JSONStoreNames, NonAsciiAccountNamesBelowANonAsciiFolder) {
  msup::testing::TempDir dir;
  const std::string root = pathutil::Utf8FromPath(dir.path()) + "/wörk ü";
  JSONStore store(root + "/base", root + "/shared");
  const std::string name = "Jürgen Ørsted", renamed = "Renée 日本";

  ordered_json account = {{"Name", name}};
  ASSERT_TRUE(store.UpsertAccount(account));
  const fs::path accounts = dir.path() / pathutil::PathFromUtf8("wörk ü/shared/accounts");
  // Reads the names from the folder itself. Asking the store would not reveal an encoding mistake
  // made the same way in writing and reading. The order of a directory listing is unspecified,
  // which does no harm while one account exists.
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(accounts))
      found.push_back(pathutil::Utf8FromPath(entry.path().filename()));
    return found;
  };
  EXPECT_EQ(names(), std::vector<std::string>{name + ".json"});
  auto found = store.FindAccountByName(name);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)["Name"], name);

  ASSERT_TRUE(store.RenameAccount(name, renamed));
  EXPECT_EQ(names(), std::vector<std::string>{renamed + ".json"});
  ASSERT_TRUE(store.FindAccountByName(renamed));
  EXPECT_EQ(store.ListAccounts()->size(), 1u);
}

TEST_F(JSONStoreTest, OneFileFamiliesOfTheBaseFolder) {
  // Frame links: legacy data, read only.
  dir_.Write("base/frame_links.json", R"(["https://a/","https://b/"])");
  EXPECT_EQ(*store_.ListPrevFrames(), (std::vector<std::string>{"https://a/", "https://b/"}));

  // Audit entries: a missing file is empty for an addition, which creates it.
  ASSERT_TRUE(store_.AddAuditEntry({{"User", "admin"}}));
  EXPECT_EQ(dir_.Read("base/audit.json"), "[{\"User\":\"admin\"}]\n");
  ASSERT_TRUE(store_.ClearAuditEntries());
  EXPECT_FALSE(store_.ClearAuditEntries());  // clearing twice: the file is gone

  // Live timings data: missing is an error for load and delete; delete removes the file.
  EXPECT_TRUE(store_.LoadLiveTimingsData().error().IsNotFound());
  EXPECT_TRUE(store_.DeleteLiveTimingsData().error().IsNotFound());
  ASSERT_TRUE(store_.UpsertLiveTimingsData({{"Track", "spa"}}));
  EXPECT_EQ(store_.LoadLiveTimingsData()->dump(), R"({"Track":"spa"})");
  ASSERT_TRUE(store_.DeleteLiveTimingsData());
  EXPECT_FALSE(fs::exists(dir_.path() / "base/live_timings.json"));

  // The last race event: the encoder's bytes, stored and read back verbatim.
  const std::string encoded = "{\"Type\":\"custom\",\"Race\":<raw>}";
  EXPECT_TRUE(store_.LoadLastRaceEvent().error().IsNotFound());
  // The text is deliberately not valid JSON, because of <raw>. A store that parsed it would reject
  // it, and one that encoded it would change the angle brackets or add a newline, so equal bytes
  // rule out both.
  ASSERT_TRUE(store_.UpsertLastRaceEvent(encoded));
  EXPECT_EQ(dir_.Read("base/last_race_event.json"), encoded);
  EXPECT_EQ(*store_.LoadLastRaceEvent(), encoded);
  ASSERT_TRUE(store_.ClearLastRaceEvent());
  EXPECT_FALSE(fs::exists(dir_.path() / "base/last_race_event.json"));
  // Clearing a second time still succeeds, in contrast to the audit entries above, where the
  // second call fails.
  EXPECT_TRUE(store_.ClearLastRaceEvent());

  // Legacy private copies: any error is returned, a missing file included.
  EXPECT_TRUE(store_.LoadCustomChecksumsInBaseFolder().error().IsNotFound());
  EXPECT_TRUE(store_.LoadCustomRainPresetsInBaseFolder().error().IsNotFound());
  dir_.Write("base/custom_rain_presets.json", R"({"entries":[{"ID":"x"}]})");
  EXPECT_EQ(store_.LoadCustomRainPresetsInBaseFolder()->dump(), R"({"entries":[{"ID":"x"}]})");
  EXPECT_FALSE(fs::exists(dir_.path() / "shared"));  // none of these touch the shared folder
}

TEST_F(JSONStoreTest, RainPresets) {
  auto empty = store_.LoadCustomRainPresets();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"entries":[]})");
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/custom_rain_presets.json"));

  const ordered_json presets = {
      {"entries",
       {{{"ID", "11111111-1111-1111-1111-111111111111"}, {"Name", "drizzle"}},
        {{"ID", "22222222-2222-2222-2222-222222222222"}, {"Name", "storm"}}}}};
  ASSERT_TRUE(store_.UpsertCustomRainPresets(presets));
  EXPECT_EQ(*store_.LoadCustomRainPresets(), presets);
  auto storm = store_.FindCustomRainByID("22222222-2222-2222-2222-222222222222");
  ASSERT_TRUE(storm);
  EXPECT_EQ((*storm)["Name"], "storm");
  auto missing = store_.FindCustomRainByID("33333333-3333-3333-3333-333333333333");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rdsk: rain preset not found");

  dir_.Write("shared/custom_rain_presets.json", "{\"entries\":[");
  auto broken = store_.FindCustomRainByID("22222222-2222-2222-2222-222222222222");
  ASSERT_FALSE(broken);
  // A damaged file must not pass for an unknown ID; otherwise a caller would take existing presets
  // for absent ones.
  EXPECT_NE(broken.error().message(), "rdsk: rain preset not found");
}

TEST_F(JSONStoreTest, LoginSessionWhoseAccountIsMissing) {
  // The session is written first; the missing account then fails the upsert.
  auto upserted = store_.UpsertLoginSession({{"Selector", "sel"}}, "nobody");
  ASSERT_FALSE(upserted);
  EXPECT_EQ(upserted.error().message(), "rdsk: account not found");
  EXPECT_EQ(dir_.Read("shared/login_sessions/sel.json"), "{\"Selector\":\"sel\"}\n");
  // Looking for the account must leave no trace: the failed upsert does not create the accounts
  // folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/accounts"));

  // The file is removed first; the missing account then fails the delete.
  auto deleted = store_.DeleteLoginSession("sel", "nobody");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "rdsk: account not found");
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/login_sessions/sel.json"));
  EXPECT_TRUE(store_.DeleteLoginSession("sel", "nobody").error().IsNotFound());
}

TEST_F(JSONStoreTest, PurgeGoesThroughTheFamiliesInOrderAndStopsAtTheFirstError) {
  const ordered_json old = {{"Deleted", "2020-01-01T00:00:00Z"}};
  for (const char* file : {"custom_races/a.json", "custom_races/b.json", "race_weekends/c.json"}) {
    ASSERT_TRUE(store_.encodeFile(Shared(), file, old));
  }
  // The purge reaches championships after custom races and before race weekends, so this
  // unreadable record stops it midway, with one family done and one untouched.
  dir_.Write("shared/championships/broken.json", "nope");
  auto cutoff = Timestamp::Parse("2025-01-01T00:00:00Z");

  ::testing::internal::CaptureStderr();
  auto purged = store_.CleanUpSoftDeletedContent(*cutoff);
  // The capture is ended before the first assertion, since a failing ASSERT leaves the test at
  // once and would otherwise leave stderr captured.
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(purged);
  // Custom races came first and were purged; the race weekends after the failure were not.
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/custom_races/a.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/custom_races/b.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "shared/race_weekends/c.json"));
  EXPECT_NE(logged.find(" INFO Store clean up deleted 2 Custom Races\n"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("Race Weekends"), std::string::npos) << logged;

  // With the obstacle gone, a second run picks up what the first left. Custom races have nothing
  // more to remove, and the one remaining weekend is purged and counted.
  fs::remove(dir_.path() / "shared/championships/broken.json");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store_.CleanUpSoftDeletedContent(*cutoff));
  logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/race_weekends/c.json"));
  // A family with nothing removed logs nothing.
  EXPECT_EQ(logged.find("Custom Races"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" INFO Store clean up deleted 1 Race Weekends\n"), std::string::npos)
      << logged;
}

// (A removal that fails: json_store_posix_test.cpp.)

TEST(NewJSONStore, IsWatchedForGroupsOnlyWhenFoldersDiffer) {
  msup::testing::TempDir dir;
  const std::string base = dir.path().string();
  fs::create_directories(dir.path() / "groups");
  GroupRegistry registry;
  boost::asio::io_context ioc;
  const GroupsWatch watch{ioc.get_executor(), registry, std::chrono::milliseconds(10)};
  auto same = NewJSONStore(base, base);
  EXPECT_FALSE(same->IsMultiServerStore());
  EXPECT_EQ(WatchGroups(same, watch), nullptr);
  EXPECT_EQ(ioc.poll(), 0u);  // nothing was started
  // The texts differ although they name the same folder.
  auto other = NewJSONStore(base, base + "/.");
  // The store compares the two folder strings as given and does not resolve them, so the added /.
  // is enough to make it a multi-server store.
  EXPECT_TRUE(other->IsMultiServerStore());
  auto watcher = WatchGroups(other, watch);
  ASSERT_NE(watcher, nullptr);
  watcher->Close();
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ioc.stopped()) << "the watch did not end when closed";
  // Neither building the stores nor watching the groups may write default options; that is left to
  // loading them.
  EXPECT_FALSE(fs::exists(dir.path() / "server_options.json"));
}

}  // namespace
}  // namespace msup::store
