#pragma once
// Child processes: starting, interrupting, awaiting exit; implemented in process_posix.cpp and
// process_win.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace msup::platform {

namespace net = boost::asio;

struct SpawnOptions {
  // A path with a separator (such as "./racedesk.exe") is resolved inside `working_dir`;
  // a bare name is searched on PATH.
  std::string program;
  std::vector<std::string> args;
  // Empty: the supervisor's working directory.
  std::filesystem::path working_dir;
  // nullopt: the supervisor's whole environment; otherwise exactly these "NAME=value" entries
  // (on Windows plus the supervisor's SYSTEMROOT, and TEMP and TMP naming its temporary folder,
  // where the list lacks them).
  std::optional<std::vector<std::string>> environment;
  // Start the child in a process group of its own, so that a console Ctrl+C reaches only the
  // supervisor, which then interrupts its children itself.
  bool own_process_group = false;
  // Empty: the child's standard output and error are the supervisor's. Otherwise both go to
  // this file (relative to the supervisor's working directory), created when missing and
  // written at its end, so that the child and whatever it starts can share it.
  std::filesystem::path output_file;
  // Both standard output and error of the child go into one pipe, whose reading end the
  // started Process hands out once (TakeOutput). The child alone gets the writing end: no other
  // child inherits either end. Takes precedence over output_file.
  bool capture_output = false;
  // Where the output pipe is read; empty: the executor the process is started with.
  net::any_io_executor output_executor = {};
};
// Standard input is the null device.

// The reading end of a child's output pipe (SpawnOptions::capture_output), read on
// SpawnOptions::output_executor. Destroying it closes the end; a child that writes on afterwards
// gets a broken pipe.
class OutputPipe {
 public:
  struct Impl;
  explicit OutputPipe(std::unique_ptr<Impl> impl);
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Reads up to `size` bytes of what the child wrote; 0 once every holder of the writing end
  // (the child, and whatever it started that inherited it) has closed it. One read at a time.
  net::awaitable<Result<size_t>> ReadSome(char* buffer, size_t size);

 private:
  std::unique_ptr<Impl> impl_;
};

// How a process ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited normally
  int signal = 0;  // the terminating signal, 0 when it exited normally
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1", "signal: interrupt", "signal: killed"...
  std::string Text() const;
};

// One started child process. Interrupt() may be called from any thread, also after the
// process ended (it then fails); it never signals another process that reused the pid.
class Process {
 public:
  // Starts the program. Fails when it cannot be started (for example ENOENT).
  static Result<std::shared_ptr<Process>> Spawn(net::any_io_executor executor,
                                                const SpawnOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }

  // Sends the interrupt signal: on POSIX SIGINT, to the process's whole group when it was
  // started with own_process_group (so that what it started itself stops with it, as a
  // terminal's Ctrl+C stops a foreground job), else to the process alone.
  Result<> Interrupt() const;

  // Ends the process at once, without giving it a chance to clean up: on POSIX SIGKILL, to its
  // whole group when it was started with own_process_group; on Windows the process and
  // everything it started (its job object). Fails when it has already ended.
  Result<> Kill() const;

  // True once the process has ended (whether or not Wait has seen it yet). Never blocks.
  bool HasEnded() const;

  // Completes when the process has ended and reaps it. Call from one owner only, once.
  net::awaitable<Result<ExitStatus>> Wait();

  // The reading end of the child's output pipe when it was started with capture_output, once;
  // null otherwise and afterwards.
  std::unique_ptr<OutputPipe> TakeOutput();

 private:
  struct Impl;
  Process(int pid, std::unique_ptr<Impl> impl);
  int pid_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<OutputPipe> output_;
};

// Runs a program to its end, blocking the calling thread: standard output and error are the
// supervisor's, standard input the null device. A start failure or an unsuccessful end is the
// error ("exit status 1").
Result<> RunAndWait(const SpawnOptions& options);

// True when `error`, from Process::Spawn, has a cause that may pass by itself: too many open
// files (in the process or the system), out of memory, or a resource busy or temporarily
// unavailable. Other failures (a missing or unrunnable program) stay until someone acts.
bool IsTransientSpawnFailure(const Error& error);

// True where the children of this process end when it exits, however it exits: on Windows each
// child's job object closes with its last handle; on Linux each child is sent SIGKILL when the
// supervisor ends (its parent-death signal; what the child started itself is not reached that
// way).
bool ChildrenEndWithThisProcess();

// True when `exit` is how a console program ends on a console event it does not handle itself:
// STATUS_CONTROL_C_EXIT on Windows. Never on POSIX, where a console interrupt reaches only the
// supervisor (each instance leads a process group of its own).
bool EndedOnConsoleEvent(const ExitStatus& exit);

// How long supervision waits after an instance ended with an error before it decides to restart
// it, in case the end came from a console event that has not reached the supervisor's handler
// yet: on Windows Ctrl+Break and closing the console reach every process on the console, in no
// defined order. Zero on POSIX.
std::chrono::milliseconds ConsoleEventWindow();

// The full path of an executable `name` found on PATH, or nullopt.
std::optional<std::filesystem::path> LookPath(std::string_view name);

}  // namespace msup::platform
