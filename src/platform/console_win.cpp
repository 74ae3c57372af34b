// The console on Windows: a hidden one for a process started without, log lines as UTF-16 on a
// console, and the window held open after a failed start from Explorer.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/win_util.h"
#include "util/log.h"

namespace msup::platform {
namespace {

// Set once by PrepareConsole, before other threads run.
HANDLE console_error = nullptr;  // standard error, when it is a console
std::atomic<bool> alone{false};  // started alone on its console
std::mutex write_mutex;          // keeps concurrent lines whole

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

void WriteWide(HANDLE console, std::wstring_view text) {
  std::lock_guard lock(write_mutex);
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 8192));
    if (!::WriteConsoleW(console, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// The logger's sink while standard error is a console.
void WriteLineToConsole(std::string_view line) { WriteWide(console_error, win::Widen(line)); }

// A console of this process's own, never shown. AllocConsole makes the new console's buffers
// the standard handles: the handles the process was given (files, pipes, the null device) are
// put back.
void MakeHiddenConsole() {
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE given[3];
  for (int i = 0; i < 3; ++i) given[i] = ::GetStdHandle(ids[i]);
  if (!::AllocConsole()) return;
  if (HWND window = ::GetConsoleWindow()) ::ShowWindow(window, SW_HIDE);
  for (int i = 0; i < 3; ++i) {
    if (given[i] != nullptr && given[i] != INVALID_HANDLE_VALUE) ::SetStdHandle(ids[i], given[i]);
  }
}

}  // namespace

void PrepareConsole() {
  DWORD processes[2];
  const DWORD attached = ::GetConsoleProcessList(processes, 2);
  if (attached == 0) {
    MakeHiddenConsole();  // no console at all
  } else {
    alone = attached == 1;
  }
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (IsConsole(error)) {
    console_error = error;
    log::SetSink(WriteLineToConsole);
  }
}

void HoldConsoleWindowBeforeExit() {
  if (!alone) return;
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!IsConsole(input)) return;
  HANDLE output = console_error != nullptr ? console_error : ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (IsConsole(output)) WriteWide(output, L"Press Enter to close this window.\r\n");
  // Line input: a read returns once Enter is pressed (or the input is closed).
  wchar_t buffer[256];
  for (;;) {
    DWORD read = 0;
    if (!::ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &read, nullptr) ||
        read == 0) {
      return;
    }
    if (std::wstring_view(buffer, read).find_first_of(L"\r\n") != std::wstring_view::npos) return;
  }
}

}  // namespace msup::platform
