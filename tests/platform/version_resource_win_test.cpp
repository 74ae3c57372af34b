// The version information of multiserver.exe, which Explorer shows under Properties > Details.

#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <winver.h>

#include <string>
#include <vector>

#include "support/supervisor_process.h"
#include "util/version.h"

namespace msup::testing {
namespace {

TEST(VersionResource, NamesTheProductAndTheVersionOfTheBuild) {
  const std::wstring exe = SupervisorBinary().wstring();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information, error " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  auto text = [&](const wchar_t* name) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), query.c_str(), &value, &length) || length == 0) {
      return std::string("(none)");
    }
    std::wstring wide(static_cast<const wchar_t*>(value));
    return std::string(wide.begin(), wide.end());  // the texts are ASCII
  };
  EXPECT_EQ(text(L"ProductName"), "Multiserver");
  EXPECT_EQ(text(L"ProductVersion"), MSUP_VERSION);
  EXPECT_EQ(text(L"FileVersion"), MSUP_VERSION);
  EXPECT_NE(text(L"FileDescription").find("supervisor"), std::string::npos);

  void* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &fixed, &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  const auto* numbers = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  EXPECT_EQ(HIWORD(numbers->dwProductVersionMS), MSUP_VERSION_MAJOR);
  EXPECT_EQ(LOWORD(numbers->dwProductVersionMS), MSUP_VERSION_MINOR);
  EXPECT_EQ(HIWORD(numbers->dwProductVersionLS), MSUP_VERSION_PATCH);
}

}  // namespace
}  // namespace msup::testing
