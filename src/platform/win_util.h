#pragma once
// Helpers shared by the Windows implementations (*_win.cpp) of this folder; nothing outside
// src/platform includes this header. Text crosses the Windows API as UTF-16 and the rest of the
// program as UTF-8: convert explicitly, since a std::filesystem::path made from a std::string
// on MinGW reads its bytes in the C locale, not as UTF-8.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/interrupt.h"
#include "util/error.h"

namespace msup::platform::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A path from UTF-8 text, and a path as UTF-8 text in the platform's form (backslashes where
// the path has them), for messages.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathText(const std::filesystem::path& path);

// A Windows error code (GetLastError, WSAGetLastError) as an Error: "<context>: <reason>".
// The common file-system errors become their errno value, as the C runtime and
// std::filesystem report them ("No such file or directory", "File exists", "Permission
// denied"...); other codes keep the system category. Either way conditions such as "not
// found" compare equal to their std::errc.
Error FromWinError(unsigned long code, std::string_view context = {});
// The calling thread's last error (GetLastError) as an Error. Give it a context that is already
// built: a text built in the call's arguments allocates first, which may change the last error.
Error LastError(std::string_view context = {});
// FromWinError for a failed call on `path`: Windows reports "path not found" where a name on
// the way is a file, which POSIX reports as "not a directory" (and which is no "missing" to
// callers that create what is missing); that case becomes ENOTDIR.
Error PathError(unsigned long code, const std::filesystem::path& path, std::string_view context);

// RetryWhileInUse's step: false when the last error is no sharing or lock violation, nor an
// access denied because the file's deletion is pending, or the retries are spent; otherwise
// pauses for retry number `attempt` (0 for the first) and returns true. Keeps the last error.
bool PauseBeforeRetryInUse(int attempt);

// Runs `call` again while it fails because another process holds the file open without sharing
// it or has a range of it locked (ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION): virus scanners,
// indexers and instances do so for moments. Retries pause 10, 20, 40, 80 and 100 ms (a quarter
// of a second in all), then the last failure stands. A file removed while someone still holds it
// refuses every open with ERROR_ACCESS_DENIED until they close it: that is retried for up to
// about 2 s (pauses growing to 100 ms); other access denials fail at once. `failed(result)` tells a
// failed call, whose reason is in GetLastError, as it still is when the result is returned.
template <class Call, class Failed>
auto RetryWhileInUse(Call&& call, Failed&& failed) {
  for (int attempt = 0;; ++attempt) {
    auto result = call();
    if (!failed(result) || !PauseBeforeRetryInUse(attempt)) return result;
  }
}

// The user's temporary folder (GetTempPathW), ending in a backslash; ".\\" when it cannot be
// read.
std::wstring TempFolder();
// A file name no other file of this or another process has: "msup-", the process id, a counter
// and the time stamp counter, then `suffix`.
std::wstring UniqueFileName(std::wstring_view suffix);

// Hands a console event to the subscribers of WatchInterrupt (platform/interrupt.h) as if the
// console had sent it: the service control manager's stop requests arrive this way.
void DeliverConsoleEvent(ConsoleEvent event);

// When running as a service, reports it stopped with `exit_status` (for an end of the process
// that does not return from the service's main).
void ReportServiceStoppedIfService(int exit_status);

// True when the program runs under Wine, which lacks some Windows functions (directory
// junctions, CTRL_BREAK_EVENT) and reports their use with errors of its own.
bool RunningUnderWine();

}  // namespace msup::platform::win
