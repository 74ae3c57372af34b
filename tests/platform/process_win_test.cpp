// Child processes on Windows: exit codes, working folder, environment, arguments, the handles a
// child receives, the job that ends a child with everything it started, the interrupt, and the
// program lookup. The children are this test program itself, started with "--child".

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/process.h"
#include "support/await_exit.h"
#include "support/supervisor_process.h"
#include "support/temp_dir.h"

namespace msup::platform {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

fs::path ThisProgram() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
  return fs::path(buffer);
}

void WriteText(const std::wstring& file, const std::string& text) {
  if (FILE* out = ::_wfopen(file.c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
}

std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnInterrupt(DWORD event) {
  if (event != CTRL_BREAK_EVENT && event != CTRL_C_EVENT) return FALSE;
  g_interrupted = true;
  return TRUE;
}

// Starts `self --child <command>` and returns its id (0 on failure).
DWORD StartChild(const std::wstring& command) {
  std::wstring line = L"child --child " + command;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(ThisProgram().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
    return 0;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

// The child's part: `--child <command> [arguments]`; returns its exit code.
int ChildMain(const std::vector<std::wstring>& args) {
  const std::wstring& command = args[0];
  if (command == L"exit") return static_cast<int>(std::wcstoul(args[1].c_str(), nullptr, 10));
  if (command == L"sleep") {
    ::Sleep(static_cast<DWORD>(std::wcstoul(args[1].c_str(), nullptr, 10)));
    return 0;
  }
  if (command == L"env") {  // env <file>: the environment, one entry per line
    std::string text;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      text += Utf8(entry) + "\n";
    }
    ::FreeEnvironmentStringsW(block);
    WriteText(args[1], text);
    return 0;
  }
  if (command == L"args") {  // args <file> <arguments...>: each as "[argument]" on a line
    std::string text;
    for (size_t i = 2; i < args.size(); ++i) text += "[" + Utf8(args[i]) + "]\n";
    WriteText(args[1], text);
    return 0;
  }
  if (command == L"cwd") {  // cwd <file>: the working folder
    std::wstring buffer(32768, L'\0');
    buffer.resize(::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()));
    WriteText(args[1], Utf8(buffer));
    return 7;
  }
  if (command == L"io") {  // writes to its output and error, then reads its input
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::fputs("out\n", stdout);
    std::fputs("err\n", stderr);
    char line[64];
    std::fputs(std::fgets(line, sizeof line, stdin) == nullptr ? "eof\n" : "read\n", stdout);
    std::fflush(nullptr);
    return 0;
  }
  if (command == L"interruptible") {  // interruptible <ready file>: exits 0 on an interrupt
    ::SetConsoleCtrlHandler(OnInterrupt, TRUE);
    WriteText(args[1], "");
    for (int i = 0; i < 3000 && !g_interrupted; ++i) ::Sleep(10);
    return g_interrupted ? 0 : 9;
  }
  if (command == L"starts-sleeper") {  // starts-sleeper <pid file>: starts one, then sleeps
    DWORD pid = StartChild(L"sleep 60000");
    if (pid == 0) return 50;
    WriteText(args[1], std::to_string(pid));
    ::Sleep(60000);
    return 0;
  }
  if (command == L"sleep-then-write") {  // sleep-then-write <ms> <file>
    ::Sleep(static_cast<DWORD>(std::wcstoul(args[1].c_str(), nullptr, 10)));
    WriteText(args[2], "done");
    return 0;
  }
  if (command == L"error-mode") {  // error-mode <file>: the error mode it started with
    WriteText(args[1], std::to_string(::GetErrorMode()));
    return 0;
  }
  if (command == L"fault") {  // an access violation nobody handles
    ::RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
    return 0;
  }
  if (command == L"hands-on") {  // hands-on <file>: starts sleep-then-write and ends at once
    return StartChild(L"sleep-then-write 1000 \"" + args[1] + L"\"") == 0 ? 50 : 0;
  }
  return 100;
}

// This program acts as a child when started with "--child", before any test runs.
[[maybe_unused]] const bool kIsChild = [] {
  using Split = wchar_t**(WINAPI*)(const wchar_t*, int*);
  HMODULE shell = ::LoadLibraryW(L"shell32.dll");
  auto split = shell ? reinterpret_cast<Split>(
                           reinterpret_cast<void*>(::GetProcAddress(shell, "CommandLineToArgvW")))
                     : nullptr;
  if (split == nullptr) return false;
  int count = 0;
  wchar_t** argv = split(::GetCommandLineW(), &count);
  if (argv == nullptr || count < 3 || std::wstring_view(argv[1]) != L"--child") return false;
  std::vector<std::wstring> args(argv + 2, argv + count);
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(ChildMain(args)));
}();

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

SpawnOptions Child(std::vector<std::string> args) {
  SpawnOptions options;
  options.program = Utf8(ThisProgram().native());
  options.args = {"--child"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

using testing::AwaitExit;
using testing::RunToEnd;

std::string PathText(const fs::path& path) { return Utf8(path.native()); }

bool ProcessEnds(DWORD pid, DWORD ms) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;  // already gone
  const bool ended = ::WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

TEST(ProcessWin, WaitReportsTheExitCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "exit status 0"},
      {"3", "exit status 3"},
      {"255", "exit status 255"},
      // STATUS_CONTROL_C_EXIT: how a console program ends on an unhandled interrupt.
      {"3221225786", "exit status 3221225786"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(RunToEnd(Child({"exit", code})), text);
  }
}

// A child starts with the system's crash and critical-error dialogs off (the supervisor turns
// them off for itself before its first start, and a child inherits its error mode), and a crash
// ends it at once with its exception code (its job's limit): nothing holds it open for a click.
TEST(ProcessWin, CrashedChildEndsAtOnceAndInheritsTheErrorMode) {
  constexpr UINT kOff = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
  testing::TempDir dir;
  EXPECT_EQ(RunToEnd(Child({"error-mode", PathText(dir.path() / "mode.txt")})), "exit status 0");
  EXPECT_EQ(::GetErrorMode() & kOff, kOff) << ::GetErrorMode();
  const unsigned long mode = std::stoul("0" + dir.Read("mode.txt"));
  if (!UnderWine()) {
    EXPECT_EQ(mode & kOff, kOff) << mode;
  }
  EXPECT_EQ(RunToEnd(Child({"fault"})), "exit status 3221225477");  // EXCEPTION_ACCESS_VIOLATION
  if (UnderWine() && (mode & kOff) != kOff) {
    GTEST_SKIP() << "Wine does not pass the error mode on to a child (" << mode
                 << "); the crash ended it all the same";
  }
}

// A program path with a separator is found inside the working folder, which is the child's
// working directory, also when the folder's name is not ASCII; a bare name is searched on PATH.
TEST(ProcessWin, SpawnRunsInTheWorkingFolder) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / fs::path(u8"bin \u00e9t\u00e9");
  fs::create_directories(bin);
  fs::copy_file(ThisProgram(), bin / "racedesk.exe");
  SpawnOptions options;
  options.program = "./racedesk.exe";
  options.working_dir = bin;
  options.args = {"--child", "cwd", PathText(dir.path() / "cwd.txt")};
  EXPECT_EQ(RunToEnd(options), "exit status 7");
  EXPECT_EQ(dir.Read("cwd.txt"), PathText(bin));

  std::wstring path(32768, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  ::SetEnvironmentVariableW(L"PATH", (bin.native() + L";" + path).c_str());
  SpawnOptions on_path;
  on_path.program = "racedesk";
  on_path.args = {"--child", "exit", "6"};
  EXPECT_EQ(RunToEnd(on_path), "exit status 6");
  ::SetEnvironmentVariableW(L"PATH", path.c_str());
}

TEST(ProcessWin, SpawnFailsWhenTheProgramOrItsFolderIsMissing) {
  testing::TempDir dir;
  SpawnOptions missing_program;
  missing_program.program = "./racedesk.exe";
  missing_program.working_dir = dir.path();
  SpawnOptions missing_folder = Child({"exit", "0"});
  missing_folder.working_dir = dir.path() / "absent";
  SpawnOptions not_on_path;
  not_on_path.program = "msup-no-such-program";
  net::io_context ioc;
  for (const auto& options : {missing_program, missing_folder, not_on_path}) {
    auto process = Process::Spawn(ioc.get_executor(), options);
    ASSERT_FALSE(process) << options.program;
    EXPECT_TRUE(process.error().IsNotFound()) << process.error().message();
  }
}

// Without a list the child gets the supervisor's whole environment; with one, exactly its
// entries plus SYSTEMROOT, and TEMP and TMP (the supervisor's temporary folder) where the list
// lacks them. Wine adds WINE* entries, SystemDrive and SystemRoot to every child,
// so under Wine those are left out of the comparison (and SYSTEMROOT's own origin is unproven).
TEST(ProcessWin, EnvironmentIsTheSupervisorsOrExactlyTheList) {
  testing::TempDir dir;
  const std::string file = PathText(dir.path() / "env.txt");
  ::SetEnvironmentVariableW(L"MSUP_PROCESS_TEST", L"inherited");
  ASSERT_EQ(RunToEnd(Child({"env", file})), "exit status 0");
  EXPECT_NE(dir.Read("env.txt").find("MSUP_PROCESS_TEST=inherited\n"), std::string::npos);
  ::SetEnvironmentVariableW(L"MSUP_PROCESS_TEST", nullptr);

  const bool wine = UnderWine();
  auto shown = [&] {
    std::set<std::string> entries;
    std::istringstream in(dir.Read("env.txt"));
    for (std::string line; std::getline(in, line);) {
      std::string name = line.substr(0, line.find('=', 1));
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (name == "SYSTEMROOT") {
        if (!wine) entries.insert("SYSTEMROOT");
        continue;
      }
      if (wine && (name.rfind("WINE", 0) == 0 || name == "SYSTEMDRIVE")) continue;
      entries.insert(line);
    }
    return entries;
  };
  using Set = std::set<std::string>;
  const std::pair<std::vector<std::string>, Set> cases[] = {
      {{"MAX_CLIENTS_OVERRIDE=4"}, {"MAX_CLIENTS_OVERRIDE=4"}},
      {{"A=1", "B=two words", "C="}, {"A=1", "B=two words", "C="}},
      {{}, {}},
      {{"TEMP=C:\\own", "tmp=D:\\x"}, {"TEMP=C:\\own", "tmp=D:\\x"}},
  };
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(length, 0u);
  std::string temp_folder = Utf8(std::wstring_view(temp, length));
  if (temp_folder.size() > 3 && temp_folder.back() == '\\') temp_folder.pop_back();
  for (const auto& [list, expected] : cases) {
    SpawnOptions options = Child({"env", file});
    options.environment = list;
    ASSERT_EQ(RunToEnd(options), "exit status 0");
    Set want = expected;
    if (list.empty() || list[0].rfind("TEMP=", 0) != 0) {
      want.insert("TEMP=" + temp_folder);
      want.insert("TMP=" + temp_folder);
    }
    if (!wine) want.insert("SYSTEMROOT");
    EXPECT_EQ(shown(), want);
  }
}

// Every argument arrives as it was given, whatever quotes, backslashes and blanks it holds.
TEST(ProcessWin, ArgumentsArriveUnchanged) {
  testing::TempDir dir;
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "q\"uote",
      "trail\\",
      "back\\\\\"q",
      "tab\there",
      "\xc3\xa9t\xc3\xa9",
      "+login user p@ss w0rd",
      "+force_install_dir C:\\Program Files\\x\\",
  };
  std::vector<std::string> all = {"args", PathText(dir.path() / "args.txt")};
  all.insert(all.end(), args.begin(), args.end());
  ASSERT_EQ(RunToEnd(Child(all)), "exit status 0");
  std::string expected;
  for (const auto& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(dir.Read("args.txt"), expected);
}

// The child inherits no handle besides its standard ones: a pipe whose writing end the test
// holds inheritable breaks as soon as the test closes its own end.
TEST(ProcessWin, ChildGetsOnlyTheStandardHandles) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  net::io_context ioc;
  auto process = Process::Spawn(ioc.get_executor(), Child({"sleep", "5000"}));
  ASSERT_TRUE(process) << process.error().message();
  ::CloseHandle(write_end);
  DWORD available = 0;
  EXPECT_FALSE(::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  ::CloseHandle(read_end);
}

// The child writes to the supervisor's standard output and error and reads end-of-file from its
// input (the null device).
TEST(ProcessWin, ChildSharesOutputAndErrorAndReadsNothing) {
  testing::TempDir dir;
  auto open = [](const fs::path& path) {
    SECURITY_ATTRIBUTES no_inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &no_inherit, CREATE_ALWAYS,
                         0, nullptr);
  };
  HANDLE out = open(dir.path() / "out.txt");
  HANDLE err = open(dir.path() / "err.txt");
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  HANDLE own_out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE own_err = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  ::SetStdHandle(STD_ERROR_HANDLE, err);
  net::io_context ioc;
  auto process = Process::Spawn(ioc.get_executor(), Child({"io"}));
  ::SetStdHandle(STD_OUTPUT_HANDLE, own_out);
  ::SetStdHandle(STD_ERROR_HANDLE, own_err);
  ::CloseHandle(out);
  ::CloseHandle(err);
  ASSERT_TRUE(process) << process.error().message();
  auto exit = AwaitExit(ioc, **process);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->Text(), "exit status 0");
  EXPECT_EQ(dir.Read("out.txt"), "out\neof\n");
  EXPECT_EQ(dir.Read("err.txt"), "err\n");
}

// Destroying the Process closes the child's job: the child ends, and so does what it started.
TEST(ProcessWin, TheJobEndsTheChildAndWhatItStarted) {
  testing::TempDir dir;
  net::io_context ioc;
  auto process =
      Process::Spawn(ioc.get_executor(), Child({"starts-sleeper", PathText(dir.path() / "pid")}));
  ASSERT_TRUE(process) << process.error().message();
  ASSERT_TRUE(testing::WaitUntil([&] { return !dir.Read("pid").empty(); }, 20000ms));
  const DWORD child = static_cast<DWORD>((*process)->Pid());
  const DWORD grandchild = static_cast<DWORD>(std::stoul(dir.Read("pid")));
  HANDLE watched = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  ASSERT_NE(watched, nullptr);
  EXPECT_EQ(::WaitForSingleObject(watched, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  process->reset();
  EXPECT_TRUE(ProcessEnds(child, 10000));
  EXPECT_EQ(::WaitForSingleObject(watched, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  ::CloseHandle(watched);
}

// A child in a process group of its own receives CTRL_BREAK_EVENT as its interrupt. Wine does
// not implement that event: there the call must fail with an error that says so.
TEST(ProcessWin, InterruptReachesAChildInItsOwnGroup) {
  testing::TempDir dir;
  net::io_context ioc;
  SpawnOptions options = Child({"interruptible", PathText(dir.path() / "ready")});
  options.own_process_group = true;
  auto process = Process::Spawn(ioc.get_executor(), options);
  ASSERT_TRUE(process) << process.error().message();
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(dir.path() / "ready"); }, 20000ms));
  auto sent = (*process)->Interrupt();
  if (UnderWine()) {
    ASSERT_FALSE(sent) << "Wine delivered CTRL_BREAK_EVENT: this test can now run in full";
    EXPECT_NE(sent.error().message().find("Wine"), std::string::npos) << sent.error().message();
    GTEST_SKIP() << "Wine does not deliver CTRL_BREAK_EVENT: " << sent.error().message();
  }
  ASSERT_TRUE(sent) << sent.error().message();
  auto exit = AwaitExit(ioc, **process);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->Text(), "exit status 0");
  EXPECT_EQ((*process)->Interrupt().error().message(), "os: process already finished");
}

// The event goes to a whole process group: a child in the supervisor's own group is not
// interrupted, as that would interrupt the supervisor too.
TEST(ProcessWin, InterruptRefusesAChildInTheSupervisorsGroup) {
  net::io_context ioc;
  auto process = Process::Spawn(ioc.get_executor(), Child({"sleep", "5000"}));
  ASSERT_TRUE(process) << process.error().message();
  auto sent = (*process)->Interrupt();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "interrupt: the process shares the supervisor's process group");
  EXPECT_FALSE((*process)->HasEnded());

  // Once a child has ended, whatever its group, an interrupt reports that.
  auto ended = Process::Spawn(ioc.get_executor(), Child({"exit", "0"}));
  ASSERT_TRUE(ended) << ended.error().message();
  auto exit = AwaitExit(ioc, **ended);
  ASSERT_TRUE(exit && *exit);
  EXPECT_TRUE((*ended)->HasEnded());
  EXPECT_EQ((*ended)->Interrupt().error().message(), "os: process already finished");
}

TEST(ProcessWin, RunAndWaitPassesTheExitStatusAndAwaitsWhatTheProgramStarted) {
  EXPECT_TRUE(RunAndWait(Child({"exit", "0"})));
  auto failed = RunAndWait(Child({"exit", "3"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
  SpawnOptions missing;
  missing.program = "C:\\nonexistent\\program.exe";
  EXPECT_FALSE(RunAndWait(missing));

  // A program that hands its work on to a process it starts (an updater restarting itself):
  // the run ends when that process has ended too, not cut short by the job.
  testing::TempDir dir;
  EXPECT_TRUE(RunAndWait(Child({"hands-on", PathText(dir.path() / "done")})));
  EXPECT_EQ(dir.Read("done"), "done");
}

// Lookups try the extensions of PATHEXT; a name with an extension Windows cannot start (such
// as "steamcmd.sh") is not found as it is. A batch file runs with its arguments.
TEST(ProcessWin, LookPathTriesPathExtAndBatchFilesRun) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "path dir";
  fs::create_directories(bin);
  fs::copy_file(ThisProgram(), bin / "tool.exe");
  dir.Write("path dir/steamcmd.sh", "#!/bin/sh\n");
  dir.Write("path dir/script.cmd",
            "@echo off\r\necho [%~1] [%~2]> \"%~dp0batch.txt\"\r\nexit /b 4\r\n");
  std::wstring path(32768, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  ::SetEnvironmentVariableW(L"PATH", (L"C:\\nowhere;\"" + bin.native() + L"\";" + path).c_str());

  auto tool = LookPath("tool");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->parent_path(), bin);
  EXPECT_EQ(::_wcsicmp(tool->filename().c_str(), L"tool.exe"), 0);
  EXPECT_TRUE(LookPath("tool.exe"));
  EXPECT_FALSE(LookPath("steamcmd.sh"));
  EXPECT_FALSE(LookPath("steamcmd"));
  EXPECT_FALSE(LookPath("msup-no-such-program"));

  SpawnOptions batch;
  batch.program = "script";
  batch.args = {"one", "two words"};
  auto ran = RunAndWait(batch);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "exit status 4");
  EXPECT_EQ(dir.Read("path dir/batch.txt"), "[one] [two words]\r\n");
  // What the command interpreter would expand is refused, not passed on.
  batch.args = {"50%"};
  EXPECT_FALSE(RunAndWait(batch));
  ::SetEnvironmentVariableW(L"PATH", path.c_str());
}

// Many children started and awaited at once from two threads: each wait reports its own
// child's exit code.
TEST(ProcessWin, EveryWaitReportsItsOwnChildsEnd) {
  constexpr int kWorkers = 6;
  constexpr int kPerWorker = 10;
  net::io_context ioc;
  std::atomic<int> finished{0};
  std::atomic<int> wrong{0};
  for (int worker = 0; worker < kWorkers; ++worker) {
    net::co_spawn(
        ioc,
        [&, worker]() -> net::awaitable<void> {
          for (int i = 0; i < kPerWorker; ++i) {
            const int code = (worker * kPerWorker + i) % 7;
            std::vector<std::string> args;
            args.push_back("exit");
            args.push_back(std::to_string(code));
            auto executor = co_await net::this_coro::executor;
            auto process = Process::Spawn(executor, Child(args));
            if (!process) {
              ++wrong;
              continue;
            }
            auto exit = co_await (*process)->Wait();
            if (!exit || exit->code != code) ++wrong;
            ++finished;
          }
        },
        net::detached);
  }
  std::thread second([&] { ioc.run_for(120s); });
  ioc.run_for(120s);
  second.join();
  EXPECT_EQ(finished.load(), kWorkers * kPerWorker);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace msup::platform
