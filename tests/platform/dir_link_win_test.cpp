// Junctions on Windows. Wine cannot make them: there the test proves that the failure is
// reported and leaves nothing behind, then skips with the reason.

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "gtest/gtest.h"
#include "platform/dir_link.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/folder.h"
#include "support/temp_dir.h"

namespace msup::platform {
namespace {
namespace fs = std::filesystem;
using msup::testing::TempDir;

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(DirLinkWin, RefusesAnExistingEntryOrAFileAsTarget) {
  TempDir dir;
  auto at = [&](const fs::path& relative) { return dir.path() / relative; };
  dir.Write("target/content.txt", "shared");
  fs::create_directories(at("empty_dir"));
  dir.Write("a_file", "x");
  for (const char* existing : {"empty_dir", "a_file"}) {
    auto made = MakeDirLink(at("target"), at(existing));
    ASSERT_FALSE(made) << existing;
    EXPECT_EQ(made.error().code(), std::errc::file_exists) << made.error().message();
  }
  EXPECT_TRUE(fs::is_empty(at("empty_dir")));
  EXPECT_EQ(dir.Read("a_file"), "x");

  auto file_target = MakeDirLink(at("a_file"), at("link"));
  ASSERT_FALSE(file_target);
  EXPECT_EQ(file_target.error().code(), std::errc::not_a_directory)
      << file_target.error().message();
  EXPECT_FALSE(fs::exists(at("link")));
}

TEST(DirLinkWin, JunctionShowsTheTargetAndGoesWithoutIt) {
  TempDir dir;
  auto at = [&](const fs::path& relative) { return dir.path() / relative; };
  dir.Write("target/content.txt", "shared");
  auto made = MakeDirLink(at("target"), at("link"));
  if (UnderWine()) {
    // Wine reports success for other ways of making links while making nothing; this one must
    // fail, say why, and leave no folder behind.
    ASSERT_FALSE(made) << "Wine made a junction: this test can now run in full";
    EXPECT_NE(made.error().message().find("Wine"), std::string::npos) << made.error().message();
    EXPECT_FALSE(fs::exists(at("link")));
    GTEST_SKIP() << "Wine cannot make directory junctions: " << made.error().message();
  }
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(dir.Read("link/content.txt"), "shared");
  auto link = Lstat(at("link"));
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->kind, FileKind::kLink);
  auto shown = Stat(at("link"));
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->kind, FileKind::kFolder);

  // A second link at the same place fails; removing the link leaves the target.
  EXPECT_FALSE(MakeDirLink(at("target"), at("link")));
  ASSERT_TRUE(RemoveFile(at("link")));
  EXPECT_FALSE(fs::exists(at("link")));
  EXPECT_EQ(dir.Read("target/content.txt"), "shared");
  EXPECT_TRUE(MakeDirLink(at("target"), at("link")));
}

// A junction whose target was deleted is still a link (the C++ library reads it as absent) and is
// removed as one, by either removal.
TEST(DirLinkWin, JunctionWhoseTargetIsGoneIsALinkAndIsRemoved) {
  TempDir dir;
  auto at = [&](const fs::path& relative) { return dir.path() / relative; };
  if (UnderWine()) GTEST_SKIP() << "Wine cannot make directory junctions";
  for (bool as_folder : {false, true}) {
    fs::create_directories(at("target"));
    ASSERT_TRUE(MakeDirLink(at("target"), at("link")));
    fs::remove(at("target"));
    auto link = Lstat(at("link"));
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(link->kind, FileKind::kLink);
    auto removed = as_folder ? RemoveEmptyFolder(at("link")) : RemoveFile(at("link"));
    ASSERT_TRUE(removed) << removed.error().message();
    auto gone = Lstat(at("link"));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().IsNotFound()) << gone.error().message();
  }
}

}  // namespace
}  // namespace msup::platform
