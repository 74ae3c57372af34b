#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/process_query.h"
#include "platform/win_util.h"

namespace msup::platform {

bool RunsProgramIn(int pid, const std::filesystem::path& folder, std::string_view program) {
  if (pid <= 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  const bool named = ::QueryFullProcessImageNameW(process, 0, image.data(), &size) != 0;
  ::CloseHandle(process);
  if (!running || !named) return false;
  image.resize(size);
  // Windows compares paths without regard to letter case.
  const std::wstring want =
      (folder / std::filesystem::path(win::Widen(program))).lexically_normal().native();
  const std::wstring have = std::filesystem::path(image).lexically_normal().native();
  return ::CompareStringOrdinal(want.data(), static_cast<int>(want.size()), have.data(),
                                static_cast<int>(have.size()), TRUE) == CSTR_EQUAL;
}

bool ProcessRuns(int pid) {
  if (pid <= 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

}  // namespace msup::platform
