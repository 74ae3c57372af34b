// The program as a Windows service. main asks the control manager's dispatcher to run the
// service; that fails at once when the control manager did not start this process, and the
// program runs as a console program. Otherwise the dispatcher calls ServiceMain on a thread of
// its own, which runs the whole program and reports its end; the control manager's requests
// arrive on the dispatcher's thread (main's), which only reports and passes them on.

#include <windows.h>
// clang-format off
#include <tlhelp32.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "platform/service.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

using win::Narrow;
using win::Widen;

// While the start or the stop is pending, the checkpoint rises this often; the wait hint gives
// the control manager room for several missed beats before it may think the service hung.
constexpr auto kHeartbeat = std::chrono::seconds(2);
constexpr DWORD kPendingWaitHint = 30000;
// The controls taken while starting and running: a start waits for health checks (300 s per
// instance), so a stop must be possible then too.
constexpr DWORD kAccepted =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
// The registry value naming the working folder, below the service's key.
constexpr const wchar_t* kWorkingFolderValue = L"WorkingFolder";

// The state of the one service of this process. Lives as long as the process: the control
// manager may call the handler until the process ends.
struct Service {
  std::function<int()> run;
  SERVICE_STATUS_HANDLE handle = nullptr;
  int exit_status = 0;

  std::mutex mu;
  std::condition_variable changed;
  SERVICE_STATUS status{};  // Guarded by mu.
  bool stopped = false;     // Guarded by mu: SERVICE_STOPPED was reported.
};

Service* service = nullptr;  // set before the dispatcher starts, never reset

// Reports `state` (a new checkpoint for a pending state). Caller holds service->mu.
void ReportLocked(DWORD state, DWORD wait_hint) {
  SERVICE_STATUS& status = service->status;
  if (service->stopped) return;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCheckPoint = pending && status.dwCurrentState == state ? status.dwCheckPoint + 1 : 0;
  if (pending && status.dwCheckPoint == 0) status.dwCheckPoint = 1;
  status.dwCurrentState = state;
  status.dwWaitHint = pending ? wait_hint : 0;
  status.dwControlsAccepted =
      state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED ? 0 : kAccepted;
  if (state == SERVICE_STOPPED) service->stopped = true;
  ::SetServiceStatus(service->handle, &status);
  service->changed.notify_all();
}

void ReportStopped(int exit_status) {
  std::lock_guard lock(service->mu);
  if (exit_status == 0) {
    service->status.dwWin32ExitCode = NO_ERROR;
    service->status.dwServiceSpecificExitCode = 0;
  } else {
    service->status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    service->status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
  }
  ReportLocked(SERVICE_STOPPED, 0);
}

// Raises the checkpoint while the start or the stop is pending.
void Heartbeat() {
  std::unique_lock lock(service->mu);
  for (;;) {
    if (service->changed.wait_for(lock, kHeartbeat, [] { return service->stopped; })) return;
    const DWORD state = service->status.dwCurrentState;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
      ReportLocked(state, service->status.dwWaitHint);
    }
  }
}

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      // As Ctrl+C: the same shutdown (which may report a wait of its own).
      ReportServiceStopping(kPendingWaitHint);
      win::DeliverConsoleEvent(ConsoleEvent::kInterrupt);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

std::wstring ModuleFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return L"";
    if (size < path.size()) {
      path.resize(size);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path().native();
}

// The folder the service's Parameters key names, else the executable's. (RRF_RT_REG_SZ takes a
// REG_EXPAND_SZ value too, with its variables expanded.)
std::wstring WorkingFolder(const std::wstring& name) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + name + L"\\Parameters";
  DWORD size = 0;
  LSTATUS found = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), kWorkingFolderValue,
                                 RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (found == ERROR_SUCCESS && size > sizeof(wchar_t)) {
    std::wstring folder(size / sizeof(wchar_t), L'\0');
    found = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), kWorkingFolderValue, RRF_RT_REG_SZ,
                           nullptr, folder.data(), &size);
    if (found == ERROR_SUCCESS) {
      folder.resize(wcsnlen(folder.c_str(), folder.size()));
      if (!folder.empty()) return folder;
    }
  }
  return ModuleFolder();
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  const std::wstring name = argc > 0 && argv[0] != nullptr ? argv[0] : L"multiserver";
  service->handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), OnControl, nullptr);
  if (service->handle == nullptr) return;
  {
    std::lock_guard lock(service->mu);
    ReportLocked(SERVICE_START_PENDING, kPendingWaitHint);
  }
  std::thread heartbeat(Heartbeat);
  const std::wstring folder = WorkingFolder(name);
  if (folder.empty() || !::SetCurrentDirectoryW(folder.c_str())) {
    const Error failed = win::LastError("enter the working folder " + Narrow(folder));
    ReportServiceFailure("Could not start the service: " + failed.message());
    service->exit_status = 1;
  } else {
    service->exit_status = service->run();
  }
  ReportStopped(service->exit_status);
  heartbeat.join();
}

// True when this process's parent is the service control manager (services.exe), which starts
// every service process.
bool StartedByServiceControlManager() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;  // cannot tell: let the dispatcher decide
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    processes.push_back(entry);
  }
  ::CloseHandle(snapshot);
  for (const auto& process : processes) {
    if (process.th32ProcessID == parent && parent != 0) {
      return ::CompareStringOrdinal(process.szExeFile, -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
    }
  }
  return false;
}

}  // namespace

namespace win {

void ReportServiceStoppedIfService(int exit_status) {
  if (service != nullptr && service->handle != nullptr) ReportStopped(exit_status);
}

}  // namespace win

std::optional<int> RunAsServiceIfStarted(const std::function<int()>& run) {
  // Only a process the control manager started asks its dispatcher: Windows answers any other
  // at once, but Wine only after waiting 10 s for the control manager.
  if (!StartedByServiceControlManager()) return std::nullopt;
  service = new Service();
  service->run = run;
  // An own-process service's name in the table is not used, but must not be null.
  wchar_t unused_name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{unused_name, ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: not started by the control manager. Any other
    // failure leaves no service to run either.
    service->run = nullptr;
    service->handle = nullptr;
    return std::nullopt;
  }
  return service->exit_status;
}

bool RunningAsService() { return service != nullptr && service->handle != nullptr; }

void ReportServiceRunning() {
  if (!RunningAsService()) return;
  std::lock_guard lock(service->mu);
  if (service->status.dwCurrentState == SERVICE_START_PENDING) ReportLocked(SERVICE_RUNNING, 0);
}

void ReportServiceStopping(unsigned long wait_ms) {
  if (!RunningAsService()) return;
  std::lock_guard lock(service->mu);
  if (service->status.dwCurrentState != SERVICE_STOP_PENDING) {
    ReportLocked(SERVICE_STOP_PENDING, static_cast<DWORD>(wait_ms));
  }
}

void ReportServiceFailure(std::string_view text) {
  if (!RunningAsService()) return;
  HANDLE source = ::RegisterEventSourceW(nullptr, L"multiserver");
  if (source == nullptr) return;
  const std::wstring wide = Widen(text);
  const wchar_t* strings[] = {wide.c_str()};
  ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
}

}  // namespace msup::platform
