// Whole-file reads and writes on real files below a TempDir.

#include "util/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/file_fixture.h"

namespace msup::fileutil {
namespace {
namespace fs = std::filesystem;
using msup::testing::FileFixture;
using msup::testing::ModeOf;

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
  EXPECT_EQ(ModeOf(At("new")), 0644u);  // 0666 less the umask

  auto existing = dir_.Write("existing", "a much longer old content");
  fs::permissions(existing, static_cast<fs::perms>(0600));
  ASSERT_TRUE(WriteFile(existing, "short", 0666));
  EXPECT_EQ(dir_.Read("existing"), "short");
  EXPECT_EQ(ModeOf(existing), 0600u);
}

TEST_F(FileTest, FileTellsItselfApartFromOtherFiles) {
  auto data = dir_.Write("data", "x");
  dir_.Write("other", "x");
  fs::create_symlink(data, At("alias"));
  auto file = File::OpenForReading(data);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->IsSameFileAs(data));
  EXPECT_TRUE(file->IsSameFileAs(At("alias")));
  EXPECT_FALSE(file->IsSameFileAs(At("other")));
  EXPECT_FALSE(file->IsSameFileAs(At("missing")));

  // A moved-from handle closes nothing twice; the moved-to one still reads.
  File moved = std::move(*file);
  char byte = 0;
  auto got = moved.Read(&byte, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace msup::fileutil
