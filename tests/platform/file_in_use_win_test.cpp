// Files that another process holds open without sharing them, as virus scanners and instances do
// for moments: the file layer waits a quarter of a second for them before it fails.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace msup::platform {
namespace {
namespace fs = std::filesystem;
using msup::testing::TempDir;

// Holds `path` open without any sharing (as a scanner does) until `release` passes, on a thread.
class Holder {
 public:
  Holder(const fs::path& path, std::chrono::milliseconds release)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)),
        thread_([this, release] {
          std::this_thread::sleep_for(release);
          Close();
        }) {}
  ~Holder() {
    thread_.join();
    Close();
  }
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  void Close() {
    HANDLE handle = ::InterlockedExchangePointer(&handle_, INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
  HANDLE volatile handle_;
  std::thread thread_;
};

struct Operation {
  const char* name;
  std::function<Result<>(const fs::path&)> run;
};

const Operation kOperations[] = {
    {"read",
     [](const fs::path& p) -> Result<> {
       auto bytes = ReadFile(p);
       if (!bytes) return bytes.error();
       return Ok();
     }},
    {"write", [](const fs::path& p) { return WriteFile(p, "new", 0644); }},
    {"remove", [](const fs::path& p) { return RemoveFile(p); }},
    {"rename", [](const fs::path& p) { return RenameFile(p, p.parent_path() / "renamed.txt"); }},
};

TEST(FileInUseWin, BriefHoldIsWaitedFor) {
  for (const Operation& op : kOperations) {
    TempDir dir;
    const fs::path file = dir.Write("held.txt", "old");
    Holder holder(file, std::chrono::milliseconds(60));
    ASSERT_TRUE(holder.held()) << ::GetLastError();
    auto done = op.run(file);
    EXPECT_TRUE(done) << op.name << ": " << done.error().message();
  }
}

TEST(FileInUseWin, LongHoldFailsAsAccessDenied) {
  for (const Operation& op : kOperations) {
    TempDir dir;
    const fs::path file = dir.Write("held.txt", "old");
    Holder holder(file, std::chrono::seconds(3));
    ASSERT_TRUE(holder.held()) << ::GetLastError();
    auto done = op.run(file);
    ASSERT_FALSE(done) << op.name << " succeeded on a file held without sharing";
    EXPECT_EQ(done.error().code(), std::errc::permission_denied) << done.error().message();
  }
}

// A file whose deletion is pending (removed while another process still holds it, the classic
// way: not with POSIX semantics) keeps its name until that handle closes; meanwhile every open of
// the name fails with "access denied". Writing the file anew waits for that, as for a file in
// use.
TEST(FileInUseWin, AFileBeingDeletedIsWaitedFor) {
  TempDir dir;
  const fs::path file = dir.Write("deleted.txt", "old");
  HANDLE holder = ::CreateFileW(file.c_str(), GENERIC_READ | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << ::GetLastError();
  FILE_DISPOSITION_INFO disposition{TRUE};
  ASSERT_TRUE(
      ::SetFileInformationByHandle(holder, FileDispositionInfo, &disposition, sizeof(disposition)))
      << ::GetLastError();
  HANDLE probe = ::CreateFileW(file.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD probe_error = ::GetLastError();
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    ::CloseHandle(holder);
    GTEST_SKIP() << "this system opens a file whose deletion is pending (Wine does): "
                    "docs/windows-checks.md has the check for Windows";
  }
  ASSERT_EQ(probe_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::CloseHandle(holder);
  });
  auto written = WriteFile(file, "new", 0644);
  release.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(dir.Read("deleted.txt"), "new");
}

}  // namespace
}  // namespace msup::platform
