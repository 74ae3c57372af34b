// Child processes on Windows. Each child runs in a job object of its own that ends it, and
// whatever it started, when the job's last handle closes: when its Process is destroyed, or when
// the supervisor exits however it exits. A child started in a process group of its own is
// interrupted with CTRL_BREAK_EVENT, which a console program receives as its interrupt.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

using win::FromWinError;
using win::LastError;
using win::Narrow;
using win::PathText;
using win::Widen;

// Owns one kernel handle.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (*this) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The value of an environment variable of the supervisor; nullopt when it is not set.
std::optional<std::wstring> GetEnv(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (size < value.size()) {
      value.resize(size);
      return value;
    }
    value.resize(size);  // `size` includes the terminating NUL here
  }
}

bool EqualFoldOrdinal(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name of a "NAME=value" entry. A leading "=" belongs to the name (the hidden "=C:" entries).
std::wstring_view EntryName(std::wstring_view entry) {
  size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

// The folder GetTempPathW names for this process, without its trailing separator.
std::optional<std::wstring> TempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD size = ::GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
  if (size == 0 || size > MAX_PATH) return std::nullopt;
  std::wstring folder(buffer, size);
  if (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

// The environment block for CreateProcessW: each entry NUL-terminated, then one more NUL.
// Windows expects the entries sorted by name, ignoring case. Taken from the supervisor when the
// list lacks them: SYSTEMROOT, without which many system libraries fail to load, and TEMP and
// TMP (its temporary folder), without which a program's GetTempPath falls back to the Windows
// folder, which a standard user cannot write.
std::wstring EnvironmentBlock(const std::vector<std::string>& list) {
  std::vector<std::wstring> entries;
  bool has_system_root = false, has_temp = false, has_tmp = false;
  for (const auto& entry : list) {
    entries.push_back(Widen(entry));
    const std::wstring_view name = EntryName(entries.back());
    if (EqualFoldOrdinal(name, L"SYSTEMROOT")) has_system_root = true;
    if (EqualFoldOrdinal(name, L"TEMP")) has_temp = true;
    if (EqualFoldOrdinal(name, L"TMP")) has_tmp = true;
  }
  if (!has_system_root) {
    if (auto root = GetEnv(L"SYSTEMROOT")) entries.push_back(L"SYSTEMROOT=" + *root);
  }
  if (!has_temp || !has_tmp) {
    if (auto temp = TempFolder()) {
      if (!has_temp) entries.push_back(L"TEMP=" + *temp);
      if (!has_tmp) entries.push_back(L"TMP=" + *temp);
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    std::wstring_view x = EntryName(a), y = EntryName(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they are literal.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');  // before the closing quote
  line.push_back(L'"');
}

bool HasSeparator(std::wstring_view program) {
  return program.find_first_of(L"\\/:") != std::wstring_view::npos;
}

bool IsBatchFile(const std::filesystem::path& program) {
  std::wstring ext = program.extension().native();
  return EqualFoldOrdinal(ext, L".bat") || EqualFoldOrdinal(ext, L".cmd");
}

std::filesystem::path SystemFolder() {
  wchar_t buffer[MAX_PATH];
  UINT size = ::GetSystemDirectoryW(buffer, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::filesystem::path(std::wstring(buffer, size));
}

// What CreateProcessW gets for one start: the program to load and its command line.
struct CommandLine {
  std::filesystem::path application;
  std::wstring line;
};

// A batch file runs in the command interpreter, which reads its command line with rules of its
// own: every argument is quoted, and those that quoting cannot protect (a quote, "%", a line
// break) are refused rather than passed on.
Result<CommandLine> BatchCommandLine(const std::filesystem::path& script,
                                     const SpawnOptions& options) {
  CommandLine command;
  command.application = SystemFolder() / L"cmd.exe";
  std::wstring inner = L"\"" + script.native() + L"\"";
  for (const auto& arg : options.args) {
    if (arg.find_first_of("\"%\r\n") != std::string::npos || arg.find('\0') != std::string::npos) {
      return Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                             "fork/exec " + options.program +
                                 ": an argument for a batch file holds a quote, % or a line break");
    }
    inner += L" \"" + Widen(arg) + L"\"";
  }
  // /s: the interpreter drops only the outermost quotes; /v:off: "!" is plain text.
  command.line = L"cmd.exe /d /e:on /v:off /s /c \"" + inner + L"\"";
  return command;
}

// Finds the program: a path with a separator inside the working folder, a bare name on PATH.
Result<CommandLine> Command(const SpawnOptions& options, const std::filesystem::path& working_dir) {
  const std::wstring program = Widen(options.program);
  std::filesystem::path application;
  if (HasSeparator(program)) {
    application = std::filesystem::path(program);
    if (application.is_relative() && !working_dir.empty()) application = working_dir / application;
    application = application.lexically_normal();
  } else {
    auto found = LookPath(options.program);
    if (!found) return FromWinError(ERROR_FILE_NOT_FOUND, "fork/exec " + options.program);
    application = std::move(*found);
  }
  if (IsBatchFile(application)) return BatchCommandLine(application, options);
  CommandLine command;
  command.application = std::move(application);
  AppendQuoted(command.line, program);
  for (const auto& arg : options.args) AppendQuoted(command.line, Widen(arg));
  return command;
}

// A handle for the child's standard output or error: a duplicate of the supervisor's, which the
// child inherits, or the null device when the supervisor has none.
Result<UniqueHandle> InheritableStdHandle(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  if (own != nullptr && own != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      return LastError("pass standard output");
    }
    return UniqueHandle(copy);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return LastError("open NUL");
  return UniqueHandle(null);
}

// A job object that ends its processes when its last handle closes. Its handle is not
// inherited, so only the supervisor holds it.
Result<UniqueHandle> KillOnCloseJob() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return LastError("create job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // A process of the job that crashes ends at once with its exception code, rather than waiting
  // for someone to close a crash dialog.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
    return LastError("set up job object");
  }
  return job;
}

// A started child: its process handle, its job and its id.
struct Child {
  UniqueHandle process;
  UniqueHandle job;
  DWORD pid = 0;
  UniqueHandle output;  // the reading end of its output pipe, when captured
};

// The pipe buffer asked for a child's captured output.
constexpr DWORD kOutputPipeSize = 1 << 20;

// A pipe for a child's output: the reading end for overlapped reads (what an anonymous pipe
// cannot do), not inheritable; the writing end inheritable, for the child's handle list only.
// A named pipe of a name no one else has: this process's id and a counter, made as the name's
// first instance (a pipe of that name made by another program first is refused), for one
// client, and only from this machine.
Result<std::pair<UniqueHandle, UniqueHandle>> OutputPipePair() {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\multiserver-output-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++counter) + L"-" + std::to_wstring(::GetTickCount64());
  UniqueHandle read(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      kOutputPipeSize, 0, nullptr));
  if (!read) return LastError("create output pipe");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write) return LastError("open output pipe");
  return std::make_pair(std::move(read), std::move(write));
}

// The failure of the call just made in starting `options.program`: "fork/exec <program>" or
// "fork/exec <program>: <step>". The last error is read first, since building the text
// allocates, which may change it.
Error StartError(const SpawnOptions& options, std::string_view step = {}) {
  const DWORD code = ::GetLastError();
  std::string context = "fork/exec " + options.program;
  if (!step.empty()) context += ": " + std::string(step);
  return FromWinError(code, context);
}

// The system's dialogs for a crash, a missing library or an unreadable drive are turned off for
// this process, and so for every child, which inherits its error mode: nobody may be there to
// close one, and the process would wait for that.
void TurnOffErrorDialogs() {
  static const bool done = [] {
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                   SEM_NOOPENFILEERRORBOX);
    return true;
  }();
  (void)done;
}

// Starts the program suspended, puts it into its job, then lets it run, so that nothing it
// starts escapes the job.
Result<Child> Launch(const SpawnOptions& options) {
  TurnOffErrorDialogs();
  std::error_code ec;
  std::filesystem::path working_dir;
  if (!options.working_dir.empty()) {
    working_dir = std::filesystem::absolute(options.working_dir, ec).lexically_normal();
    if (ec) return Error::FromCode(ec, "fork/exec " + options.program);
    DWORD attributes = ::GetFileAttributesW(working_dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return StartError(options);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return FromWinError(ERROR_DIRECTORY, "fork/exec " + options.program);
    }
  }
  auto command = Command(options, working_dir);
  if (!command) return command.error();

  std::wstring environment;
  if (options.environment) environment = EnvironmentBlock(*options.environment);

  // The three standard handles are the only ones the child inherits: inheritable copies made
  // for this start, named in the handle list, closed again once the child has its own.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
  if (!input) return LastError("open NUL");
  UniqueHandle output;
  UniqueHandle error;
  UniqueHandle output_read;
  std::vector<HANDLE> inherited{input.get()};
  if (options.capture_output) {
    auto pipe = OutputPipePair();
    if (!pipe) return pipe.error();
    output_read = std::move(pipe->first);
    output = std::move(pipe->second);
    inherited.push_back(output.get());  // standard output and error both; listed once
  } else if (options.output_file.empty()) {
    auto own_output = InheritableStdHandle(STD_OUTPUT_HANDLE);
    if (!own_output) return own_output.error();
    auto own_error = InheritableStdHandle(STD_ERROR_HANDLE);
    if (!own_error) return own_error.error();
    output = std::move(*own_output);
    error = std::move(*own_error);
    inherited.push_back(output.get());
    inherited.push_back(error.get());
  } else {
    // Appending only: each write goes to the end of the file as it is then, also when other
    // processes write to it.
    std::filesystem::path file = std::filesystem::absolute(options.output_file, ec);
    if (ec) return Error::FromCode(ec, "open " + PathText(options.output_file));
    output = UniqueHandle(::CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output) {
      const DWORD code = ::GetLastError();  // before the text is built
      return FromWinError(code, "open " + PathText(file));
    }
    inherited.push_back(output.get());  // standard output and error both; listed once
  }
  HANDLE child_output = output.get();
  HANDLE child_error = error ? error.get() : output.get();

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return StartError(options);
  }
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return StartError(options);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = child_output;
  startup.StartupInfo.hStdError = child_error;
  startup.lpAttributeList = attributes;

  auto job = KillOnCloseJob();
  if (!job) return job.error();

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  if (options.own_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  std::wstring line = command->line;  // CreateProcessW may write into it
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(command->application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(),
                        working_dir.empty() ? nullptr : working_dir.c_str(), &startup.StartupInfo,
                        &info)) {
    return StartError(options);
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (!::AssignProcessToJobObject(job->get(), process.get())) {
    Error failed = StartError(options, "assign job object");
    ::TerminateProcess(process.get(), 1);
    return failed;
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error failed = StartError(options, "resume");
    ::TerminateJobObject(job->get(), 1);
    return failed;
  }
  Child child;
  child.process = std::move(process);
  child.job = std::move(*job);
  child.pid = info.dwProcessId;
  child.output = std::move(output_read);
  return child;
}

ExitStatus StatusFromCode(DWORD code) {
  ExitStatus status;
  status.code = static_cast<int>(code);
  return status;
}

// How often RunAndWait looks whether the processes its program started have ended too.
constexpr auto kJobPoll = std::chrono::milliseconds(100);

DWORD ActiveProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                   sizeof(accounting), nullptr)) {
    return 0;
  }
  return accounting.ActiveProcesses;
}

}  // namespace

std::string ExitStatus::Text() const {
  // Windows has no signals; exit codes are unsigned (3221225786 is STATUS_CONTROL_C_EXIT).
  if (signal == 0) return fmt::format("exit status {}", static_cast<uint32_t>(code));
  return fmt::format("signal: {}", signal);
}

struct OutputPipe::Impl {
  Impl(net::any_io_executor executor, HANDLE handle) : stream(executor, handle) {}
  net::windows::stream_handle stream;
};

OutputPipe::OutputPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputPipe::~OutputPipe() = default;

net::awaitable<Result<size_t>> OutputPipe::ReadSome(char* buffer, size_t size) {
  auto [ec, n] = co_await impl_->stream.async_read_some(net::buffer(buffer, size),
                                                        net::as_tuple(net::use_awaitable));
  // Every writer has closed its end.
  if (ec == net::error::eof || ec == net::error::broken_pipe || ec.value() == ERROR_BROKEN_PIPE ||
      ec.value() == ERROR_PIPE_NOT_CONNECTED) {
    co_return size_t{0};
  }
  if (ec) co_return Error::FromCode(ec, "read output");
  co_return n;
}

struct Process::Impl {
  Impl(net::any_io_executor executor, Child child)
      : process(child.process.get()),
        own_group(false),
        exited(executor, child.process.release()),
        job(std::move(child.job)) {}
  // The process handle: read-only, valid while `exited` owns it. Holding it keeps the process id
  // (and so its process group id) from being reused.
  HANDLE process;
  bool own_group;
  net::windows::object_handle exited;  // signalled once the process has ended
  UniqueHandle job;                    // closed last: ends whatever of the job still runs
};

Process::Process(int pid, std::unique_ptr<Impl> impl) : pid_(pid), impl_(std::move(impl)) {}
Process::~Process() = default;

bool Process::HasEnded() const { return ::WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0; }

Result<std::shared_ptr<Process>> Process::Spawn(net::any_io_executor executor,
                                                const SpawnOptions& options) {
  auto child = Launch(options);
  if (!child) return child.error();
  const int pid = static_cast<int>(child->pid);
  UniqueHandle output = std::move(child->output);
  auto impl = std::make_unique<Impl>(executor, std::move(*child));
  impl->own_group = options.own_process_group;
  std::shared_ptr<Process> process(new Process(pid, std::move(impl)));
  if (output) {
    // The stream owns the handle from here on.
    auto pipe = std::make_unique<OutputPipe::Impl>(
        options.output_executor ? options.output_executor : executor, output.release());
    process->output_ = std::make_unique<OutputPipe>(std::move(pipe));
  }
  return process;
}

std::unique_ptr<OutputPipe> Process::TakeOutput() { return std::move(output_); }

Result<> Process::Interrupt() const {
  if (::WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) {
    return Error::Format("os: process already finished");
  }
  // The event goes to a process group, named by its leader's id: only a child that leads a
  // group of its own can be interrupted without interrupting the supervisor too.
  if (!impl_->own_group) {
    return Error::Format("interrupt: the process shares the supervisor's process group");
  }
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_))) {
    // Wine lacks the event: said as "not implemented" (std::errc::function_not_supported), so
    // that callers can tell it apart from a failed delivery.
    if (win::RunningUnderWine()) {
      return Error::FromErrno(ENOSYS, "interrupt: Wine does not deliver CTRL_BREAK_EVENT");
    }
    return LastError("interrupt");
  }
  return Ok();
}

Result<> Process::Kill() const {
  if (::WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) {
    return Error::Format("os: process already finished");
  }
  // The job holds the process and whatever it started.
  if (!::TerminateJobObject(impl_->job.get(), 1)) return LastError("kill");
  return Ok();
}

net::awaitable<Result<ExitStatus>> Process::Wait() {
  // A process handle stays signalled once the process has ended, so an end before this wait
  // began is seen as well.
  auto [ec] = co_await impl_->exited.async_wait(net::as_tuple(net::use_awaitable));
  if (ec) co_return Error::FromCode(ec, "wait");
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process, &code)) co_return LastError("wait");
  co_return StatusFromCode(code);
}

bool IsTransientSpawnFailure(const Error& error) {
  const std::error_code& code = error.code();
  if (code.category() == std::system_category()) {
    switch (code.value()) {
      case ERROR_TOO_MANY_OPEN_FILES:
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
      case ERROR_NO_SYSTEM_RESOURCES:
      case ERROR_NONPAGED_SYSTEM_RESOURCES:
      case ERROR_PAGED_SYSTEM_RESOURCES:
      case ERROR_COMMITMENT_LIMIT:
      case ERROR_NOT_ENOUGH_QUOTA:
      case ERROR_BUSY:
      case ERROR_SHARING_VIOLATION:
        return true;
      default:
        return false;
    }
  }
  // Codes that FromWinError turned into their errno value.
  if (code.category() == std::generic_category()) {
    return code == std::errc::too_many_files_open || code == std::errc::not_enough_memory ||
           code == std::errc::device_or_resource_busy ||
           code == std::errc::resource_unavailable_try_again;
  }
  return false;
}

bool ChildrenEndWithThisProcess() { return true; }

bool EndedOnConsoleEvent(const ExitStatus& exit) {
  return exit.signal == 0 && static_cast<DWORD>(exit.code) == STATUS_CONTROL_C_EXIT;
}

// The console delivers an event to each attached process on a thread it starts there; a
// second or so covers a loaded machine.
std::chrono::milliseconds ConsoleEventWindow() { return std::chrono::milliseconds(500); }

Result<> RunAndWait(const SpawnOptions& options) {
  auto child = Launch(options);
  if (!child) return child.error();
  if (::WaitForSingleObject(child->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return LastError("wait");
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(child->process.get(), &code)) return LastError("wait");
  // A program may hand its work on to a process it starts and end first (an updater restarting
  // itself): the run ends when its whole job has, since closing the job would end the rest.
  while (ActiveProcesses(child->job.get()) > 0) std::this_thread::sleep_for(kJobPoll);
  ExitStatus status = StatusFromCode(code);
  if (!status.Success()) return Error::Format("{}", status.Text());
  return Ok();
}

std::optional<std::filesystem::path> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::wstring wide = Widen(name);
  // The names tried: with each extension of PATHEXT appended, and the name as given when its
  // own extension is one of them (a file Windows cannot start is never the answer).
  std::vector<std::wstring> extensions;
  std::wstring pathext = GetEnv(L"PATHEXT").value_or(L"");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  for (size_t start = 0; start <= pathext.size();) {
    size_t end = std::min(pathext.find(L';', start), pathext.size());
    if (end > start) extensions.push_back(pathext.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::wstring> names;
  const std::wstring own_extension = std::filesystem::path(wide).extension().native();
  for (const auto& extension : extensions) {
    if (!own_extension.empty() && EqualFoldOrdinal(own_extension, extension)) {
      names.insert(names.begin(), wide);
      break;
    }
  }
  for (const auto& extension : extensions) names.push_back(wide + extension);

  auto find_in = [&](const std::filesystem::path& dir) -> std::optional<std::filesystem::path> {
    for (const auto& candidate : names) {
      std::filesystem::path path = dir.empty() ? std::filesystem::path(candidate) : dir / candidate;
      DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return path;
      }
    }
    return std::nullopt;
  };
  if (HasSeparator(wide)) return find_in({});

  std::wstring path = GetEnv(L"PATH").value_or(L"");
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find(L';', start), path.size());
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    // Entries may be quoted ("C:\Program Files\Tool").
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (dir.empty()) continue;
    if (auto found = find_in(std::filesystem::path(dir))) return found;
  }
  return std::nullopt;
}

}  // namespace msup::platform
