#pragma once
// A fixture for tests of files and their permission bits: a fresh TempDir, and the umask fixed
// at 022 for the test's length.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_info.h"
#include "platform/file_mode.h"
#include "support/temp_dir.h"

namespace msup::testing {

// The permission bits of `path`, not following a final link.
inline platform::FileMode ModeOf(const std::filesystem::path& path) {
  auto info = platform::Lstat(path);
  EXPECT_TRUE(info) << info.error().message();
  return info ? info->permissions : 0;
}

// The bits the platform reports for a file or folder given `mode`: `mode` itself where every
// bit is kept; on Windows 0666 for a writable file, 0444 for a read-only one, 0777 for a folder.
inline platform::FileMode Reported(platform::FileMode mode, bool folder = false) {
  if (platform::KeepsEveryPermissionBit()) return mode;
  if (folder) return 0777;
  return (mode & 0200) != 0 ? 0666 : 0444;
}

class FileFixture : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = platform::SetCreationMask(022); }
  void TearDown() override { platform::SetCreationMask(old_umask_); }
  std::filesystem::path At(const std::filesystem::path& relative) const {
    return dir_.path() / relative;
  }

  TempDir dir_;
  platform::FileMode old_umask_ = 0;
};

}  // namespace msup::testing
