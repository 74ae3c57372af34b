#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>

#include "platform/this_process.h"
#include "platform/win_util.h"

namespace msup::platform {

int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (entry[0] == L'=') continue;  // "=C:=C:\work" and the like: per-drive working folders
    entries.push_back(win::Narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace msup::platform
