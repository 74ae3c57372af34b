// Whole-file reads and writes, appends, permission changes and removal on real files below a
// TempDir.

#include "platform/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/private_file.h"
#include "support/file_fixture.h"
#include "support/platform_limits.h"

namespace msup::platform {
namespace {
namespace fs = std::filesystem;
using msup::testing::FileFixture;
using msup::testing::MakeSymlink;
using msup::testing::ModeOf;
using msup::testing::Reported;

class FileTest : public FileFixture {};

TEST_F(FileTest, ReadFileReturnsEveryByte) {
  std::string bytes(100000, 'x');
  for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i % 256);
  dir_.Write("big", bytes);
  auto read = ReadFile(At("big"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, bytes);

  dir_.Write("empty", "");
  auto empty = ReadFile(At("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(FileTest, ErrorsNameTheStepAndThePath) {
  auto missing = ReadFile(At("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(),
            "open " + At("missing").string() + ": No such file or directory");

  fs::create_directories(At("folder"));
  auto folder = ReadFile(At("folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + At("folder").string() + ": Is a directory");

  auto nowhere = WriteFile(At("no/such/folder"), "x", 0644);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(),
            "open " + At("no/such/folder").string() + ": No such file or directory");
}

TEST_F(FileTest, WriteFileCreatesWithTheModeAndKeepsAnExistingFilesBits) {
  ASSERT_TRUE(WriteFile(At("new"), "fresh", 0666));
  EXPECT_EQ(dir_.Read("new"), "fresh");
  EXPECT_EQ(ModeOf(At("new")), Reported(0644));  // 0666 less the umask

  auto existing = dir_.Write("existing", "a much longer old content");
  fs::permissions(existing, static_cast<fs::perms>(0600));
  ASSERT_TRUE(WriteFile(existing, "short", 0666));
  EXPECT_EQ(dir_.Read("existing"), "short");
  EXPECT_EQ(ModeOf(existing), Reported(0600));

  // Created read-only: read-only on every platform.
  ASSERT_TRUE(WriteFile(At("read-only"), "kept", 0444));
  EXPECT_EQ(dir_.Read("read-only"), "kept");
  EXPECT_EQ(ModeOf(At("read-only")), Reported(0444));
}

TEST_F(FileTest, FileTellsItselfApartFromOtherFiles) {
  auto data = dir_.Write("data", "x");
  dir_.Write("other", "x");
  auto file = File::OpenForReading(data);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->IsSameFileAs(data));
  EXPECT_TRUE(file->IsSameFileAs(dir_.path() / "." / "data"));
  EXPECT_FALSE(file->IsSameFileAs(At("other")));
  EXPECT_FALSE(file->IsSameFileAs(At("missing")));

  // A moved-from handle closes nothing twice; the moved-to one still reads.
  File moved = std::move(*file);
  char byte = 0;
  auto got = moved.Read(&byte, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(byte, 'x');

  // A link names the file it leads to.
  auto linked = MakeSymlink(data, At("alias"));
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_TRUE(moved.IsSameFileAs(At("alias")));
}

TEST_F(FileTest, AppendingCreatesWithTheModeAndAddsAtTheEnd) {
  for (const char* line : {"1\n", "22\n"}) {
    auto file = File::OpenForAppending(At("log"), 0666);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->Write(line));
  }
  EXPECT_EQ(dir_.Read("log"), "1\n22\n");
  EXPECT_EQ(ModeOf(At("log")), Reported(0644));  // 0666 less the umask

  // Two handles open at once both write at the current end: neither overwrites the other.
  auto first = File::OpenForAppending(At("log"), 0666);
  auto second = File::OpenForAppending(At("log"), 0666);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Write("a\n"));
  ASSERT_TRUE(second->Write("b\n"));
  EXPECT_EQ(dir_.Read("log"), "1\n22\na\nb\n");

  auto nowhere = File::OpenForAppending(At("no/log"), 0666);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(),
            "open " + At("no/log").string() + ": No such file or directory");
}

TEST_F(FileTest, SetPermissionsSetsTheBitsWithoutTheUmask) {
  auto file = dir_.Write("tool", "#!/bin/sh\n");
  ASSERT_TRUE(SetPermissions(file, 0777));
  EXPECT_EQ(ModeOf(file), Reported(0777));
  ASSERT_TRUE(SetPermissions(file, 0600));
  EXPECT_EQ(ModeOf(file), Reported(0600));
  ASSERT_TRUE(SetPermissions(file, 0444));
  EXPECT_EQ(ModeOf(file), Reported(0444));
  ASSERT_TRUE(SetPermissions(file, 0644));
  EXPECT_EQ(ModeOf(file), Reported(0644));

  auto missing = SetPermissions(At("missing"), 0755);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(),
            "chmod " + At("missing").string() + ": No such file or directory");
}

TEST_F(FileTest, RemoveFileRemovesFilesAndLinksOnly) {
  auto target = dir_.Write("target", "x");
  ASSERT_TRUE(RemoveFile(target));
  EXPECT_FALSE(fs::exists(target));

  auto missing = RemoveFile(target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "remove " + target.string() + ": No such file or directory");

  fs::create_directories(At("folder"));
  auto folder = RemoveFile(At("folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "remove " + At("folder").string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(At("folder")));

  // A link goes, what it leads to stays.
  target = dir_.Write("target", "x");
  auto linked = MakeSymlink(target, At("link"));
  SKIP_IF_NOT_SUPPORTED(linked);
  ASSERT_TRUE(linked) << linked.error().message();
  ASSERT_TRUE(RemoveFile(At("link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("link"))));
  EXPECT_EQ(dir_.Read("target"), "x");
}

TEST(PrivateFile, HoldsItsTextForThisUserAloneAndGoesWithItsOwner) {
  fs::path path;
  {
    auto file = PrivateFile::Create("login racer s3cret\n");
    ASSERT_TRUE(file) << file.error().message();
    path = file->path();
    auto text = ReadFile(path);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "login racer s3cret\n");
    // Windows: an access list naming this user alone (docs/windows-checks.md).
    if (KeepsEveryPermissionBit()) {
      EXPECT_EQ(ModeOf(path), 0600);
    }

    auto other = PrivateFile::Create("");
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_NE(other->path(), path);  // never an existing file

    PrivateFile moved = std::move(*file);
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(file->path().empty());
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace msup::platform
