// Directory links on real folders below a TempDir.

#include "platform/dir_link.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_info.h"
#include "support/platform_limits.h"
#include "support/temp_dir.h"

namespace msup::platform {
namespace {
namespace fs = std::filesystem;
using msup::testing::TempDir;

TEST(DirLinkTest, ShowsTargetAndRefusesAnExistingEntry) {
  TempDir dir;
  auto at = [&](const fs::path& relative) { return dir.path() / relative; };
  dir.Write("target/content.txt", "shared");
  auto linked = MakeDirLink(at("target"), at("link"));
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(dir.Read("link/content.txt"), "shared");
  auto info = Lstat(at("link"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->kind, FileKind::kLink);

  // Any existing entry at the link path makes the call fail.
  EXPECT_FALSE(MakeDirLink(at("target"), at("link")));
  fs::create_directories(at("empty_dir"));
  EXPECT_FALSE(MakeDirLink(at("target"), at("empty_dir")));
  dir.Write("a_file", "x");
  EXPECT_FALSE(MakeDirLink(at("target"), at("a_file")));

  // Removing the link leaves the target; then the link can be made again.
  fs::remove(at("link"));
  EXPECT_FALSE(fs::exists(at("link")));
  EXPECT_EQ(dir.Read("target/content.txt"), "shared");
  EXPECT_TRUE(MakeDirLink(at("target"), at("link")));
  EXPECT_EQ(dir.Read("link/content.txt"), "shared");
}

// The target need not exist yet: the link shows the folder once it is made.
TEST(DirLinkTest, LinkToAFolderNotMadeYetShowsItLater) {
  TempDir dir;
  auto at = [&](const fs::path& relative) { return dir.path() / relative; };
  auto linked = MakeDirLink(at("later"), at("link"));
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  dir.Write("later/content.txt", "made afterwards");
  EXPECT_EQ(dir.Read("link/content.txt"), "made afterwards");
}

// A relative target is taken against the working directory and stored absolute: the link shows
// it from a folder of its own, where a relative link would name a folder beside it.
TEST(DirLinkTest, RelativeTargetIsMadeAbsolute) {
  TempDir dir;
  dir.Write("target/content.txt", "shared");
  dir.Write("sub/target/content.txt", "wrong folder");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto linked = MakeDirLink("target", fs::path("sub") / "link");
  fs::current_path(old);
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(dir.Read("sub/link/content.txt"), "shared");
}

}  // namespace
}  // namespace msup::platform
