// Directory links on real folders below a TempDir.

#include "platform/dir_link.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace msup::platform {
namespace {
namespace fs = std::filesystem;
using msup::testing::TempDir;

TEST(DirLinkTest, ShowsTargetAndRefusesAnExistingEntry) {
  TempDir dir;
  auto at = [&](const fs::path& relative) { return dir.path() / relative; };
  dir.Write("target/content.txt", "shared");
  ASSERT_TRUE(MakeDirLink(at("target"), at("link")));
  EXPECT_EQ(dir.Read("link/content.txt"), "shared");

  // Any existing entry at the link path makes the call fail.
  EXPECT_FALSE(MakeDirLink(at("target"), at("link")));
  fs::create_directories(at("empty_dir"));
  EXPECT_FALSE(MakeDirLink(at("target"), at("empty_dir")));
  dir.Write("a_file", "x");
  EXPECT_FALSE(MakeDirLink(at("target"), at("a_file")));

  // Removing the link leaves the target; then the link can be made again.
  fs::remove(at("link"));
  EXPECT_EQ(dir.Read("target/content.txt"), "shared");
  EXPECT_TRUE(MakeDirLink(at("target"), at("link")));
  EXPECT_TRUE(fs::read_symlink(at("link")).is_absolute());
}

}  // namespace
}  // namespace msup::platform
