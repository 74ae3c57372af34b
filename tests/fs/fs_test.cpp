// File copy, folder copy and folder creation on real folders below a TempDir.

#include "fs/fs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dir_link.h"
#include "support/file_fixture.h"
#include "support/platform_limits.h"

namespace msup::fsutil {
namespace {
namespace fs = std::filesystem;
using msup::testing::FileFixture;
using msup::testing::MakeSymlink;
using msup::testing::ModeOf;
using msup::testing::Reported;

class FsTest : public FileFixture {};

TEST_F(FsTest, CopyFileTruncatesLongerDestination) {
  auto src = dir_.Write("src", "short");
  auto dst = dir_.Write("dst", "a much longer old content");
  ASSERT_TRUE(CopyFileBytes(src, dst));
  EXPECT_EQ(dir_.Read("dst"), "short");
}

TEST_F(FsTest, CopyFileGivesNewFilesTheSourceBitsAndKeepsExistingOnes) {
  auto src = dir_.Write("tool", "#!/bin/sh\n");
  fs::permissions(src, static_cast<fs::perms>(0750));
  ASSERT_TRUE(CopyFileBytes(src, At("new")));
  EXPECT_EQ(ModeOf(At("new")), Reported(0750));

  auto existing = dir_.Write("existing", "old");
  fs::permissions(existing, static_cast<fs::perms>(0600));
  ASSERT_TRUE(CopyFileBytes(src, existing));
  EXPECT_EQ(ModeOf(existing), Reported(0600));
  EXPECT_EQ(dir_.Read("existing"), "#!/bin/sh\n");
}

TEST_F(FsTest, CopyFileOfMissingSourceLeavesDestinationUntouched) {
  auto dst = dir_.Write("dst", "keep me");
  auto copied = CopyFileBytes(At("missing"), dst);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().IsNotFound()) << copied.error().message();
  EXPECT_EQ(dir_.Read("dst"), "keep me");

  ASSERT_FALSE(CopyFileBytes(At("missing"), At("never")));
  EXPECT_FALSE(fs::exists(At("never")));
}

TEST_F(FsTest, CopyFileOntoItselfThroughALinkFailsAndKeepsTheBytes) {
  auto src = dir_.Write("data", "precious");
  auto linked = MakeSymlink(src, At("alias"));
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  auto copied = CopyFileBytes(src, At("alias"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(dir_.Read("data"), "precious");
}

TEST_F(FsTest, CopyFolderCreatesMissingDestinationWithParents) {
  dir_.Write("src/a.txt", "A");
  dir_.Write("src/sub/deeper/b.txt", "B");
  fs::create_directories(At("src/empty"));
  fs::permissions(At("src/sub"), static_cast<fs::perms>(0700));

  ASSERT_TRUE(CopyFolder(At("src"), At("out/nested/dst")));
  EXPECT_EQ(dir_.Read("out/nested/dst/a.txt"), "A");
  EXPECT_EQ(dir_.Read("out/nested/dst/sub/deeper/b.txt"), "B");
  EXPECT_TRUE(fs::is_directory(At("out/nested/dst/empty")));
  EXPECT_EQ(ModeOf(At("out/nested/dst/sub")), Reported(0700, /*folder=*/true));
  EXPECT_EQ(ModeOf(At("out/nested")), Reported(0755, /*folder=*/true));
}

TEST_F(FsTest, CopyFolderMergesOverwritingSameNamesAndKeepingOthers) {
  dir_.Write("src/shared.ini", "new");
  dir_.Write("src/data/x", "x");
  dir_.Write("dst/shared.ini", "old and longer");
  dir_.Write("dst/mine.ini", "mine");
  dir_.Write("dst/data/y", "y");

  ASSERT_TRUE(CopyFolder(At("src"), At("dst")));
  EXPECT_EQ(dir_.Read("dst/shared.ini"), "new");
  EXPECT_EQ(dir_.Read("dst/mine.ini"), "mine");
  EXPECT_EQ(dir_.Read("dst/data/x"), "x");
  EXPECT_EQ(dir_.Read("dst/data/y"), "y");
}

TEST_F(FsTest, CopyFolderOfEmptySourceLeavesEmptyDestination) {
  fs::create_directories(At("src"));
  ASSERT_TRUE(CopyFolder(At("src"), At("dst")));
  EXPECT_TRUE(fs::is_directory(At("dst")));
  EXPECT_TRUE(fs::is_empty(At("dst")));
}

TEST_F(FsTest, CopyFolderOfMissingSourceFails) {
  auto copied = CopyFolder(At("missing"), At("dst"));
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().IsNotFound()) << copied.error().message();
}

TEST_F(FsTest, CopyFolderCopiesFileLinksAsFiles) {
  auto target = dir_.Write("outside/target.txt", "target bytes");
  dir_.Write("src/a.txt", "A");
  auto linked = MakeSymlink(target, At("src/link.txt"));
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  ASSERT_TRUE(CopyFolder(At("src"), At("dst")));
  EXPECT_FALSE(fs::is_symlink(At("dst/link.txt")));
  EXPECT_EQ(dir_.Read("dst/link.txt"), "target bytes");
}

// A link to a folder (a junction on Windows) is not walked into; copying it as a file fails, and
// the copy stops.
TEST_F(FsTest, CopyFolderDoesNotDescendIntoFolderLinks) {
  dir_.Write("src/a.txt", "A");
  dir_.Write("outside/dir/inner.txt", "inner");
  auto linked = platform::MakeDirLink(At("outside/dir"), At("src/b_dirlink"));
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  ASSERT_FALSE(CopyFolder(At("src"), At("dst2")));
  EXPECT_FALSE(fs::exists(At("dst2/b_dirlink/inner.txt")));
  EXPECT_EQ(dir_.Read("dst2/a.txt"), "A");  // copies made before the error stay
  EXPECT_EQ(dir_.Read("outside/dir/inner.txt"), "inner");
}

TEST_F(FsTest, MkdirAllCreatesParentsAndRefusesAFileInTheWay) {
  ASSERT_TRUE(MkdirAll(At("a/b/c")));
  EXPECT_TRUE(fs::is_directory(At("a/b/c")));
  EXPECT_EQ(ModeOf(At("a/b")), Reported(0755, /*folder=*/true));
  EXPECT_TRUE(MkdirAll(At("a/b/c/")));  // existing folder accepted
  dir_.Write("file", "x");
  EXPECT_FALSE(MkdirAll(At("file")));
  EXPECT_FALSE(MkdirAll(At("file/sub")));
}

}  // namespace
}  // namespace msup::fsutil
