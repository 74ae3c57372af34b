#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <iterator>
#include <system_error>

#include "platform/win_util.h"

namespace msup::platform::win {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The API takes the length as an int, which a longer text would overflow, so such text gives an
  // empty string, as empty input and a failed measurement do.
  if (utf8.size() > static_cast<size_t>(INT_MAX)) return {};
  const int in = static_cast<int>(utf8.size());
  // The first call has no output buffer and only measures; the second fills a string of exactly
  // that size. As the input length is passed explicitly, no terminating null is counted or
  // written.
  int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), size);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  if (utf16.size() > static_cast<size_t>(INT_MAX)) return {};
  const int in = static_cast<int>(utf16.size());
  int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), size, nullptr, nullptr);
  return out;
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(Widen(utf8));
}

std::string PathText(const std::filesystem::path& path) { return Narrow(path.native()); }

namespace {

// The errno value of the common file-system errors (as the C runtime maps them); 0 for others.
int ErrnoOf(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
      return EPIPE;
    default:
      return 0;
  }
}

}  // namespace

Error FromWinError(unsigned long code, std::string_view context) {
  if (int errno_value = ErrnoOf(code); errno_value != 0) {
    return Error::FromErrno(errno_value, context);
  }
  return Error::FromCode(std::error_code(static_cast<int>(code), std::system_category()), context);
}

// Call this directly after the failed call, since other Windows calls in between may replace the
// thread's last error.
Error LastError(std::string_view context) { return FromWinError(::GetLastError(), context); }

Error PathError(unsigned long code, const std::filesystem::path& path, std::string_view context) {
  if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) {
    // The nearest ancestor that exists decides: a folder means the path is missing.
    for (std::filesystem::path up = path.parent_path(); up.has_relative_path();
         up = up.parent_path()) {
      const DWORD attributes = ::GetFileAttributesW(up.c_str());
      // This ancestor is missing too, so look one level up. For C:\a\f.txt\x\y where f.txt is a
      // file, x is not found, then f.txt turns out to be no folder and the result is ENOTDIR.
      if (attributes == INVALID_FILE_ATTRIBUTES) continue;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return FromWinError(ERROR_DIRECTORY, context);
      break;
    }
  }
  return FromWinError(code, context);
}

namespace {

// True when the last failure of this thread was on a file whose deletion is pending: removed,
// but still held open by someone, its name stays until the last handle closes, and every open
// of it meanwhile fails with ERROR_ACCESS_DENIED (STATUS_DELETE_PENDING underneath).
bool LastFailureWasDeletePending() {
  constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);
  using LastStatus = LONG(WINAPI*)();
  static const auto last_status = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<LastStatus>(reinterpret_cast<void (*)()>(
                                  ::GetProcAddress(ntdll, "RtlGetLastNtStatus")));
  }();
  return last_status != nullptr && last_status() == kStatusDeletePending;
}

}  // namespace

bool PauseBeforeRetryInUse(int attempt) {
  // Held without sharing: a quarter of a second in all. Being deleted (a scanner or an instance
  // still holds the removed file): up to 2 s, the pauses growing to 100 ms.
  static constexpr DWORD kPauses[] = {10, 20, 40, 80, 100};  // milliseconds
  constexpr int kDeletePendingAttempts = 22;  // 10 + 20 + 40 + 80 + 17 * 100 ms = 1850 ms
  const DWORD error = ::GetLastError();
  const bool in_use = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
  const bool deleting = !in_use && error == ERROR_ACCESS_DENIED && LastFailureWasDeletePending();
  if (!in_use && !deleting) return false;
  const int attempts = in_use ? static_cast<int>(std::size(kPauses)) : kDeletePendingAttempts;
  if (attempt < 0 || attempt >= attempts) return false;
  ::Sleep(kPauses[std::min<size_t>(static_cast<size_t>(attempt), std::size(kPauses) - 1)]);
  ::SetLastError(error);
  return true;
}

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this extra function and the one of Windows does not. GetModuleHandleW
  // takes no reference, so there is nothing to release.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring TempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD size = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (size == 0 || size > MAX_PATH) return L".\\";
  return std::wstring(buffer, size);
}

std::wstring UniqueFileName(std::wstring_view suffix) {
  static std::atomic<unsigned long long> counter{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return L"msup-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L"-" +
         std::to_wstring(static_cast<unsigned long long>(now.QuadPart)) + std::wstring(suffix);
}

}  // namespace msup::platform::win
