// The console on Windows: a hidden one for a process started without, log lines as UTF-16 on a
// console, and the window held open after a failed start from Explorer.

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Makes a console without a window on Windows 11 24H2 and later (AllocConsoleWithOptions);
// false where that function is missing or fails.
bool AllocWindowlessConsole() {
  struct Options {
    int mode;  // ALLOC_CONSOLE_MODE_NO_WINDOW
    BOOL use_show_window;
    WORD show_window;
  };
  using Alloc = HRESULT(WINAPI*)(Options*, int*);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto alloc = kernel == nullptr ? nullptr
                                 : reinterpret_cast<Alloc>(reinterpret_cast<void (*)()>(
                                       ::GetProcAddress(kernel, "AllocConsoleWithOptions")));
  if (alloc == nullptr) return false;
  Options options{2, FALSE, 0};
  int result = 0;
  return SUCCEEDED(alloc(&options, &result)) && ::GetConsoleWindow() == nullptr &&
         ::GetConsoleProcessList(std::array<DWORD, 1>{}.data(), 1) != 0;
}

// Attaches to a console without a window made for a helper program: the command interpreter,
// started with CREATE_NO_WINDOW, reading commands from a pipe that stays empty until this
// process has attached; closing the pipe then ends it. False when any step fails.
bool AttachWindowlessConsole() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return false;
  ::SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  bool attached = false;
  if (null != INVALID_HANDLE_VALUE && length > 0 && length < MAX_PATH) {
    std::wstring program = std::wstring(system, length) + L"\\cmd.exe";
    std::wstring line = L"cmd.exe /d /q";
    HANDLE handles[] = {read, null};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = read;
    startup.StartupInfo.hStdOutput = null;
    startup.StartupInfo.hStdError = null;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION info{};
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                      sizeof(handles), nullptr, nullptr) &&
          ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                           &startup.StartupInfo, &info)) {
        // The helper's console exists once it has started up; it waits on the pipe meanwhile.
        for (int attempt = 0; attempt < 200 && !attached; ++attempt) {
          attached = ::AttachConsole(info.dwProcessId) != 0;
          if (!attached && ::WaitForSingleObject(info.hProcess, 10) != WAIT_TIMEOUT) break;
        }
        ::CloseHandle(write);  // the helper reads the end of its input and exits
        write = nullptr;
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
      }
      ::DeleteProcThreadAttributeList(list);
    }
  }
  if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
  if (write != nullptr) ::CloseHandle(write);
  ::CloseHandle(read);
  return attached;
}

// A console of this process's own, never shown: without a window where the system can make
// one so (AllocConsoleWithOptions), else the console of a helper started without a window;
// only when both fail, a console whose window is hidden at once (it may show for a moment).
// Making a console sets the standard handles to its buffers: those the process was given
// (files, pipes) are put back, and those it lacked become the null device, so that neither the
// log nor an instance writes to a console no one sees.
void MakeHiddenConsole() {
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE given[3];
  for (int i = 0; i < 3; ++i) given[i] = ::GetStdHandle(ids[i]);
  if (!AllocWindowlessConsole() && !AttachWindowlessConsole()) {
    if (!::AllocConsole()) return;
    if (HWND window = ::GetConsoleWindow()) ::ShowWindow(window, SW_HIDE);
  }
  for (int i = 0; i < 3; ++i) {
    HANDLE handle = given[i];
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
      handle =
          ::CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (handle == INVALID_HANDLE_VALUE) continue;
    }
    ::SetStdHandle(ids[i], handle);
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
