#pragma once
// What a platform may lack, and skipping the tests that need it. A facility that the platform
// (or the layer it runs on, such as Wine) does not have fails with the code
// std::errc::function_not_supported; a test that needs it skips itself with the reason printed,
// never passing silently. Everywhere else the failure stays a failure.

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/dir_link.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace msup::testing {

// True when `result` failed because the platform cannot do this at all.
inline bool NotSupported(const Result<>& result) {
  return !result && result.error().code() == std::errc::function_not_supported;
}

// Makes `link` a symbolic link to `target` (a file or a folder). The C++ library of MinGW has no
// symbolic links: there the call fails as not supported.
inline Result<> MakeSymlink(const std::filesystem::path& target,
                            const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  if (ec) return Error::FromCode(ec, "symlink " + link.string());
  return Ok();
}

// Makes a folder link (platform::MakeDirLink) in a temporary folder: fails as not supported where
// no folder link can be made (Wine cannot make junctions). Tests of code that makes folder links
// call it first.
inline Result<> ProbeDirLinks() {
  TempDir dir;
  std::error_code ec;
  std::filesystem::create_directory(dir.path() / "target", ec);
  if (ec) return Error::FromCode(ec, "mkdir " + (dir.path() / "target").string());
  return platform::MakeDirLink(dir.path() / "target", dir.path() / "link");
}

}  // namespace msup::testing

// Skips the running test, printing the reason, when `result` (a Result<> variable) says the
// platform cannot do this.
#define SKIP_IF_NOT_SUPPORTED(result)                                       \
  do {                                                                      \
    if (::msup::testing::NotSupported(result)) {                            \
      GTEST_SKIP() << "not supported here: " << (result).error().message(); \
    }                                                                       \
  } while (false)
