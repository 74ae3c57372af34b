// Examining paths (Stat, Lstat), making one folder and listing a folder, on real entries below a
// TempDir.

#include "platform/folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dir_link.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "support/file_fixture.h"
#include "support/platform_limits.h"

namespace msup::platform {
namespace {
namespace fs = std::filesystem;
using msup::testing::FileFixture;
using msup::testing::MakeSymlink;
using msup::testing::ModeOf;
using msup::testing::Reported;

class FolderTest : public FileFixture {};

TEST_F(FolderTest, StatReportsKindPermissionsSizeAndTime) {
  auto file = dir_.Write("file", "12345");
  fs::permissions(file, static_cast<fs::perms>(0640));
  fs::create_directories(At("folder"));
  for (const char* name : {"file", "folder"}) {
    SCOPED_TRACE(name);
    const FileKind kind = std::string(name) == "file" ? FileKind::kFile : FileKind::kFolder;
    auto followed = Stat(At(name));
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->kind, kind);
    auto itself = Lstat(At(name));
    ASSERT_TRUE(itself) << itself.error().message();
    EXPECT_EQ(itself->kind, kind);
  }

  auto info = Stat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->permissions, Reported(0640));
  EXPECT_EQ(info->size, 5);
  // Equal to what std::filesystem reports, as precisely as that is (MinGW's: whole seconds).
  auto written = fs::last_write_time(file);
  auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  const int64_t reference =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  constexpr int64_t kSecond = 1'000'000'000;
  if (reference % kSecond != 0) {
    EXPECT_EQ(info->modified_ns, reference);
  } else {
    EXPECT_EQ(info->modified_ns / kSecond, reference / kSecond);
  }
  // A time set to the second is reported exactly.
  const auto set = std::chrono::sys_seconds(std::chrono::seconds(1600000000));
  fs::last_write_time(file, std::chrono::file_clock::from_sys(set));
  info = Stat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->modified_ns, 1600000000 * kSecond);
  auto folder = Stat(At("folder"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->permissions & 0700, 0700u);
}

// A folder link (a junction on Windows) is followed by Stat and reported by Lstat.
TEST_F(FolderTest, StatFollowsAFolderLinkAndLstatReportsIt) {
  fs::create_directories(At("folder"));
  auto linked = MakeDirLink(At("folder"), At("folder_link"));
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  auto followed = Stat(At("folder_link"));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->kind, FileKind::kFolder);
  auto itself = Lstat(At("folder_link"));
  ASSERT_TRUE(itself) << itself.error().message();
  EXPECT_EQ(itself->kind, FileKind::kLink);
}

// A symbolic link to a file, and one that leads nowhere.
TEST_F(FolderTest, StatFollowsAFileLinkAndLstatReportsIt) {
  auto file = dir_.Write("file", "12345");
  auto linked = MakeSymlink(file, At("file_link"));
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  auto followed = Stat(At("file_link"));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->kind, FileKind::kFile);
  EXPECT_EQ(followed->size, 5);
  auto itself = Lstat(At("file_link"));
  ASSERT_TRUE(itself) << itself.error().message();
  EXPECT_EQ(itself->kind, FileKind::kLink);

  // A dangling link exists itself, but what it names does not.
  ASSERT_TRUE(MakeSymlink(At("missing"), At("dangling")));
  EXPECT_TRUE(Lstat(At("dangling")));
  EXPECT_FALSE(Stat(At("dangling")));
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
}

TEST_F(FolderTest, MakeFolderMakesOneFolderWithTheMode) {
  ASSERT_TRUE(MakeFolder(At("made"), 0750));
  EXPECT_TRUE(fs::is_directory(At("made")));
  EXPECT_EQ(ModeOf(At("made")), Reported(0750, /*folder=*/true));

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

// An empty folder is removed; one with content, a file and a missing path are not.
TEST_F(FolderTest, RemoveEmptyFolderRemovesOnlyAnEmptyFolder) {
  ASSERT_TRUE(MakeFolder(At("full"), 0755));
  ASSERT_TRUE(WriteFile(At("full/file.txt"), "x", 0644));
  ASSERT_TRUE(MakeFolder(At("empty"), 0755));

  auto full = RemoveEmptyFolder(At("full"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), std::errc::directory_not_empty) << full.error().message();
  auto file = RemoveEmptyFolder(At("full/file.txt"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code(), std::errc::not_a_directory) << file.error().message();
  auto missing = RemoveEmptyFolder(At("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();
  EXPECT_EQ(missing.error().message().rfind("rmdir " + At("missing").string() + ": ", 0), 0u);

  ASSERT_TRUE(RemoveEmptyFolder(At("empty")));
  EXPECT_FALSE(fs::exists(At("empty")));
  EXPECT_TRUE(fs::exists(At("full/file.txt")));
}

TEST_F(FolderTest, ListFolderGivesSortedEntriesWithTheirOwnKinds) {
  dir_.Write("b.json", "{}");
  dir_.Write("A", "");
  dir_.Write("sub/inner", "");

  auto list = [&] {
    std::vector<std::pair<std::string, FileKind>> entries;
    auto listed = ListFolder(dir_.path());
    EXPECT_TRUE(listed) << listed.error().message();
    if (listed) {
      for (const auto& entry : *listed) entries.emplace_back(entry.name, entry.kind);
    }
    return entries;
  };
  using Entries = std::vector<std::pair<std::string, FileKind>>;
  EXPECT_EQ(
      list(),
      (Entries{{"A", FileKind::kFile}, {"b.json", FileKind::kFile}, {"sub", FileKind::kFolder}}));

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

  // A folder link is listed as a link, not followed.
  fs::remove_all(At("void"));
  auto linked = MakeDirLink(At("sub"), At("c_link"));
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(list(), (Entries{{"A", FileKind::kFile},
                             {"b.json", FileKind::kFile},
                             {"c_link", FileKind::kLink},
                             {"sub", FileKind::kFolder}}));
}

}  // namespace
}  // namespace msup::platform
