// Examining paths (Stat, Lstat), making one folder and listing a folder, on real entries below a
// TempDir.

#include "platform/folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_info.h"
#include "support/file_fixture.h"

namespace msup::platform {
namespace {
namespace fs = std::filesystem;
using msup::testing::FileFixture;
using msup::testing::ModeOf;

class FolderTest : public FileFixture {};

TEST_F(FolderTest, StatFollowsLinksAndLstatReportsThem) {
  auto file = dir_.Write("file", "12345");
  fs::permissions(file, static_cast<fs::perms>(0640));
  fs::create_directories(At("folder"));
  fs::create_symlink(file, At("file_link"));
  fs::create_directory_symlink(At("folder"), At("folder_link"));

  struct Case {
    const char* name;
    FileKind stat_kind;
    FileKind lstat_kind;
  };
  const Case cases[] = {
      {"file", FileKind::kFile, FileKind::kFile},
      {"folder", FileKind::kFolder, FileKind::kFolder},
      {"file_link", FileKind::kFile, FileKind::kLink},
      {"folder_link", FileKind::kFolder, FileKind::kLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto followed = Stat(At(c.name));
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->kind, c.stat_kind);
    auto itself = Lstat(At(c.name));
    ASSERT_TRUE(itself) << itself.error().message();
    EXPECT_EQ(itself->kind, c.lstat_kind);
  }

  auto info = Stat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->permissions, 0640u);
  EXPECT_EQ(info->size, 5);
  auto written = fs::last_write_time(file);
  auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  EXPECT_EQ(info->modified_ns,
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

TEST_F(FolderTest, ExaminingAMissingPathNamesTheStep) {
  auto followed = Stat(At("missing"));
  ASSERT_FALSE(followed);
  EXPECT_TRUE(followed.error().IsNotFound());
  EXPECT_EQ(followed.error().message(),
            "stat " + At("missing").string() + ": No such file or directory");

  auto itself = Lstat(At("missing"));
  ASSERT_FALSE(itself);
  EXPECT_TRUE(itself.error().IsNotFound());
  EXPECT_EQ(itself.error().message(),
            "lstat " + At("missing").string() + ": No such file or directory");

  // A dangling link exists itself, but what it names does not.
  fs::create_symlink(At("missing"), At("dangling"));
  EXPECT_TRUE(Lstat(At("dangling")));
  EXPECT_FALSE(Stat(At("dangling")));
}

TEST_F(FolderTest, MakeFolderMakesOneFolderWithTheMode) {
  ASSERT_TRUE(MakeFolder(At("made"), 0750));
  EXPECT_TRUE(fs::is_directory(At("made")));
  EXPECT_EQ(ModeOf(At("made")), 0750u);

  auto again = MakeFolder(At("made"), 0755);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), std::errc::file_exists);
  EXPECT_EQ(again.error().message(), "mkdir " + At("made").string() + ": File exists");

  auto deep = MakeFolder(At("no/such"), 0755);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().IsNotFound());
  EXPECT_EQ(deep.error().message(),
            "mkdir " + At("no/such").string() + ": No such file or directory");
}

TEST_F(FolderTest, ListFolderGivesSortedEntriesWithTheirOwnKinds) {
  dir_.Write("b.json", "{}");
  dir_.Write("A", "");
  dir_.Write("sub/inner", "");
  fs::create_directory_symlink(At("sub"), At("c_link"));

  auto listed = ListFolder(dir_.path());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  std::vector<FileKind> kinds;
  for (const auto& entry : *listed) {
    names.push_back(entry.name);
    kinds.push_back(entry.kind);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b.json", "c_link", "sub"}));
  EXPECT_EQ(kinds, (std::vector<FileKind>{FileKind::kFile, FileKind::kFile, FileKind::kLink,
                                          FileKind::kFolder}));

  fs::create_directories(At("void"));
  auto empty = ListFolder(At("void"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  auto missing = ListFolder(At("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(),
            "open " + At("missing").string() + ": No such file or directory");

  auto file = ListFolder(At("A"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + At("A").string() + ": Not a directory");
}

}  // namespace
}  // namespace msup::platform
