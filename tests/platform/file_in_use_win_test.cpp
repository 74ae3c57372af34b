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

}  // namespace
}  // namespace msup::platform
