#include <windows.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>

#include "platform/this_process.h"
#include "platform/win_util.h"

namespace msup::platform {

unsigned UsableCores() {
  // The mask covers the process's processor group (up to 64 cores).
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The process heap serves every thread and needs no file.
void PrepareThreadHeap() {}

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

namespace {

// The C runtime's _wputenv changes both its own copy of the environment (getenv) and the
// process's (GetEnvironmentVariableW, and what children inherit); "NAME=" removes NAME.
Result<> PutEnv(std::string_view name, std::string_view value, const char* step) {
  if (name.empty() || name.find('=') != std::string_view::npos) {
    return Error::FromErrno(EINVAL, std::string(step) + " " + std::string(name));
  }
  std::wstring entry = win::Widen(name) + L"=" + win::Widen(value);
  if (::_wputenv(entry.c_str()) != 0) {
    return Error::FromErrno(errno, std::string(step) + " " + std::string(name));
  }
  return Ok();
}

}  // namespace

Result<> SetEnv(std::string_view name, std::string_view value) {
  // An empty value would remove the variable: Windows keeps no empty variables.
  return PutEnv(name, value, "setenv");
}

Result<> UnsetEnv(std::string_view name) { return PutEnv(name, {}, "unsetenv"); }

}  // namespace msup::platform
