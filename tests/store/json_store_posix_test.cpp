// A purge whose removal fails: a folder whose entries cannot be removed is made with POSIX
// permission bits (Windows has no such folder), and a superuser runs the purge under an
// unprivileged identity.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "store/json_store.h"
#include "store/store_fixture.h"
#include "store/timestamp.h"
#include "support/temp_dir.h"

namespace msup::store {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

class JSONStorePosixTest : public StoreFixture {};

TEST_F(JSONStorePosixTest, PurgeReportsAFailedRemovalAndGoesOn) {
  const ordered_json old = {{"Deleted", "2020-01-01T00:00:00Z"}};
  ASSERT_TRUE(store_.encodeFile(Shared(), "custom_races/stuck.json", old));
  ASSERT_TRUE(store_.encodeFile(Shared(), "race_weekends/gone.json", old));
  // The custom races folder does not let its entries be removed. A superuser may remove them
  // anyway, so the purge then runs under an unprivileged identity.
  const fs::path races = dir_.path() / "shared/custom_races";
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(races, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  fs::permissions(dir_.path() / "shared/race_weekends", fs::perms::all);
  const bool superuser = ::geteuid() == 0;
  if (superuser) {
    ASSERT_EQ(::seteuid(65534), 0);
    if (::access((races / "stuck.json").c_str(), R_OK) != 0) {
      ASSERT_EQ(::seteuid(0), 0);
      GTEST_SKIP() << "the temporary folder is not readable by an unprivileged identity";
    }
  }
  ::testing::internal::CaptureStderr();
  auto purged = store_.CleanUpSoftDeletedContent(*Timestamp::Parse("2025-01-01T00:00:00Z"));
  std::string logged = ::testing::internal::GetCapturedStderr();
  if (superuser) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  fs::permissions(races, fs::perms::owner_all);

  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_TRUE(fs::exists(races / "stuck.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "shared/race_weekends/gone.json"));
  EXPECT_NE(logged.find(" ERROR "), std::string::npos) << logged;
  EXPECT_NE(logged.find("name=stuck"), std::string::npos) << logged;
  EXPECT_NE(logged.find("error="), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Custom Races"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Store clean up deleted 1 Race Weekends"), std::string::npos) << logged;
}

}  // namespace
}  // namespace msup::store
