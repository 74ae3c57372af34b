#pragma once
// A fixture for tests of files and their permission bits: a fresh TempDir, and the umask fixed
// at 022 for the test's length.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace msup::testing {

// The permission bits of `path`, not following a final link.
inline mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FileFixture : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  std::filesystem::path At(const std::filesystem::path& relative) const {
    return dir_.path() / relative;
  }

  TempDir dir_;
  mode_t old_umask_ = 0;
};

}  // namespace msup::testing
