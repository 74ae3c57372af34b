#pragma once
// Runs the built supervisor binary in a prepared working folder, for integration tests.
// Every wait is bounded; the destructor leaves no supervisor or stand-in process behind.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/platform_limits.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace msup::testing {

// The built binaries.
std::filesystem::path SupervisorBinary();  // the supervisor, "multiserver" ("multiserver.exe")
std::filesystem::path StandinBinary();     // the stand-in instance program

// Polls `done` every few milliseconds until it is true or `timeout` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A free TCP port on 127.0.0.1 (the OS picks it; it is released again before returning).
unsigned short FreeLoopbackPort();

// How LayOutWorkFolder prepares a folder. Defaults give a folder that starts `servers`
// stand-in instances and listens on 127.0.0.1:<free port>. Every member has its default, so
// designated initializers name only what a test changes: WorkFolder folder({.servers = 2}).
struct WorkFolderOptions {
  int64_t servers = 1;
  std::vector<int64_t> max_clients_override = {};
  // Replaces the whole servers.yml text; nullopt: written from the two fields above.
  std::optional<std::string> servers_yml = {};
  bool write_servers_yml = true;
  // Replaces the whole config.yml text; nullopt: a complete config with `http_hostname`.
  std::optional<std::string> config_yml = {};
  bool write_config_yml = true;
  // Empty: "127.0.0.1:<free port>".
  std::string http_hostname = {};
  // Copy the stand-in as racedesk.exe; false leaves racedesk.exe out.
  bool copy_standin = true;
  // Lays out a small shared game-server folder "assetto" (system/data/surfaces.ini), so that
  // provisioning finds it installed and skips the slow bare-bones installation.
  bool preinstall_game_folder = true;
  // standin.json text per instance number, written to servers/SERVER_NN/standin.json.
  std::map<int64_t, std::string> standin_json = {};
};

// A temporary working folder laid out for the supervisor; removed on destruction.
class WorkFolder {
 public:
  explicit WorkFolder(const WorkFolderOptions& options = {});

  const std::filesystem::path& path() const { return dir_.path(); }
  // The front's address as written into config.yml (http.hostname).
  const std::string& HttpHostname() const { return hostname_; }
  // servers/SERVER_NN
  std::filesystem::path InstanceDir(int64_t number) const;
  // Writes a file relative to the folder (parents created).
  std::filesystem::path Write(const std::filesystem::path& relative,
                              const std::string& text) const {
    return dir_.Write(relative, text);
  }
  std::string Read(const std::filesystem::path& relative) const { return dir_.Read(relative); }
  // The pids listed one per line in servers/SERVER_NN/<file> ("starts.log", "interrupted.log").
  std::vector<int> Pids(int64_t number, const std::string& file) const;

 private:
  TempDir dir_;
  std::string hostname_;
};

// The complete config.yml text used by default, listening on `hostname`.
std::string DefaultConfigYml(const std::string& hostname);
// The same with TLS enabled, with the certificate and key at the given paths.
std::string TlsConfigYml(const std::string& hostname, const std::filesystem::path& cert,
                         const std::filesystem::path& key);

class SupervisorProcess {
 public:
  // Starts the supervisor in `working_dir` with standard output and error appended to
  // `working_dir`/supervisor.log, and `extra_env` ("NAME=value") added to the environment (each
  // replacing an inherited variable of its name).
  // With `launcher` (a program and its arguments, such as {"prlimit", "--nofile=600:600",
  // "--"}), that program is started with the supervisor's path as its last argument; it must
  // run the supervisor in its own place (exec), so that Pid() stays the supervisor's.
  // Throws when it cannot be started.
  explicit SupervisorProcess(std::filesystem::path working_dir,
                             std::vector<std::string> extra_env = {},
                             std::vector<std::string> launcher = {});
  // Stops the supervisor if it still runs: interrupted and given its shutdown's grace and a few
  // seconds more, then killed. Its instances end with it however it ends (Windows: each one's
  // job object; Linux: each one's parent-death signal).
  ~SupervisorProcess();
  SupervisorProcess(const SupervisorProcess&) = delete;
  SupervisorProcess& operator=(const SupervisorProcess&) = delete;

  int Pid() const { return process_->Pid(); }
  // Everything the supervisor (and its instances) wrote so far.
  std::string Log() const;
  // True once `substring` appears in the log, false after `timeout`.
  bool WaitForLog(const std::string& substring, std::chrono::milliseconds timeout) const;
  // True once start-up has reached the front ("Starting HTTP server": every instance started
  // and passed its health check) and the front accepts connections on the logged address,
  // false after `timeout`.
  bool WaitForStartUp(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // How often `substring` appears in the log.
  int CountInLog(const std::string& substring) const;
  // Sends the console interrupt (Ctrl+C) to the supervisor: SIGINT on POSIX, CTRL_BREAK_EVENT
  // to its process group on Windows. Under Wine that event does not exist: the error's code is
  // then std::errc::function_not_supported (see SKIP_IF_NOT_SUPPORTED).
  Result<> Interrupt() const;
  // Ends the supervisor at once (SIGKILL on POSIX).
  Result<> Kill() const;
  // The exit status once the supervisor ended (128 + signal when killed by one), nullopt after
  // `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_path_;
  // Awaits the supervisor's end on a thread of its own.
  boost::asio::io_context ioc_;
  std::shared_ptr<platform::Process> process_;
  std::thread waiter_;
  mutable std::mutex mu_;
  std::optional<int> exit_status_;  // guarded by mu_
};

// Starts the stand-in (listening on a free loopback port) in a process group of its own and
// interrupts it, as the supervisor interrupts its instances: fails as not supported where a
// child cannot be interrupted (Wine lacks CTRL_BREAK_EVENT). Tests that need instances
// interrupted call it first.
Result<> ProbeChildInterrupt();

// True while a process with this pid exists and is not a zombie (Linux: reads /proc).
bool ProcessAlive(int pid);

}  // namespace msup::testing
