#include "support/supervisor_process.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/this_process.h"

namespace msup::testing {

namespace fs = std::filesystem;

// The build folder as an absolute path. (A cross build names it as the building system sees
// it: under Wine "/work/..." is taken against the current drive, which the working folder of a
// child may not share.)
fs::path BinaryDir() {
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(MSUP_BINARY_DIR), ec);
  return ec ? fs::path(MSUP_BINARY_DIR) : dir;
}

fs::path SupervisorBinary() { return BinaryDir() / "src" / ("multiserver" MSUP_EXE_SUFFIX); }
fs::path StandinBinary() { return BinaryDir() / "standin" / ("standin" MSUP_EXE_SUFFIX); }

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

unsigned short FreeLoopbackPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

std::string DefaultConfigYml(const std::string& hostname) {
  return "http:\n"
         "  hostname: " +
         hostname +
         "\n"
         "  session_key: 3f9c1d2e8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d\n"
         "  session_prefix: msup\n"
         "  racedesk_base_URL: \"\"\n"
         "  tls:\n"
         "    enabled: false\n"
         "    cert_path: \"\"\n"
         "    key_path: \"\"\n"
         "  csrf_protection: false\n"
         "steam:\n"
         "  username: \"\"\n"
         "  password: \"\"\n"
         "  install_path: assetto\n"
         "  force_update: false\n"
         "  executable_path: acServer.exe\n"
         "store:\n"
         "  type: json\n"
         "  path: store.json\n"
         "  shared_data_path: shared_store.json\n"
         "  scheduled_event_check_loop: 10s\n"
         "live_map:\n"
         "  refresh_interval_ms: 500\n"
         "server:\n"
         "  plugins: []\n"
         "  disable_plugins: false\n"
         "  audit_logging: false\n"
         "  performance_mode: false\n"
         "  dont_open_browser: true\n"
         "  scan_content_folder_for_changes: false\n"
         "  enable_admin_check: false\n"
         "  results:\n"
         "    index_laps: false\n"
         "    index_crashes: false\n"
         "  run_on_start: []\n"
         "accounts:\n"
         "  admin_password_override: \"\"\n"
         "monitoring:\n"
         "  enabled: false\n"
         "championships:\n"
         "  recaptcha:\n"
         "    site_key: \"\"\n"
         "    secret_key: \"\"\n"
         "lua:\n"
         "  enabled: false\n";
}

std::string TlsConfigYml(const std::string& hostname, const fs::path& cert, const fs::path& key) {
  std::string text = DefaultConfigYml(hostname);
  const std::string plain = "    enabled: false\n    cert_path: \"\"\n    key_path: \"\"\n";
  // Single-quoted YAML scalars keep Windows backslashes as they are.
  text.replace(text.find(plain), plain.size(),
               "    enabled: true\n    cert_path: '" + cert.string() + "'\n    key_path: '" +
                   key.string() + "'\n");
  return text;
}

WorkFolder::WorkFolder(const WorkFolderOptions& options) {
  hostname_ = options.http_hostname.empty() ? "127.0.0.1:" + std::to_string(FreeLoopbackPort())
                                            : options.http_hostname;
  if (options.write_servers_yml) {
    std::string text;
    if (options.servers_yml) {
      text = *options.servers_yml;
    } else {
      text = "servers: " + std::to_string(options.servers) + "\n";
      if (!options.max_clients_override.empty()) {
        text += "max_clients_override:\n";
        for (int64_t value : options.max_clients_override) {
          text += "  - " + std::to_string(value) + "\n";
        }
      }
    }
    dir_.Write("servers.yml", text);
  }
  if (options.write_config_yml) {
    dir_.Write("config.yml",
               options.config_yml ? *options.config_yml : DefaultConfigYml(hostname_));
  }
  if (options.copy_standin) {
    fs::copy_file(StandinBinary(), dir_.path() / "racedesk.exe",
                  fs::copy_options::overwrite_existing);
  }
  if (options.preinstall_game_folder) {
    dir_.Write("assetto/system/data/surfaces.ini", "[SURFACE_0]\nKEY=ROAD\n");
    dir_.Write("assetto/manager/ks_tyres.ini", "");
  }
  for (const auto& [number, text] : options.standin_json) {
    dir_.Write(fs::path("servers") / InstanceDir(number).filename() / "standin.json", text);
  }
}

fs::path WorkFolder::InstanceDir(int64_t number) const {
  char name[32];
  std::snprintf(name, sizeof name, "SERVER_%02lld", static_cast<long long>(number));
  return dir_.path() / "servers" / name;
}

namespace {

std::vector<int> ReadPids(const fs::path& file) {
  std::vector<int> pids;
  std::ifstream in(file);
  long long pid = 0;
  while (in >> pid) pids.push_back(static_cast<int>(pid));
  return pids;
}

}  // namespace

std::vector<int> WorkFolder::Pids(int64_t number, const std::string& file) const {
  return ReadPids(InstanceDir(number) / file);
}

bool ProcessAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the parenthesised command name: "pid (name) S ...".
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

Result<> ProbeChildInterrupt() {
  TempDir dir;
  dir.Write("config.yml", DefaultConfigYml("127.0.0.1:" + std::to_string(FreeLoopbackPort())));
  boost::asio::io_context ioc;
  platform::SpawnOptions options;
  options.program = StandinBinary().string();
  options.working_dir = dir.path();
  options.output_file = dir.path() / "output.txt";
  options.own_process_group = true;
  auto process = platform::Process::Spawn(ioc.get_executor(), options);
  if (!process) return process.error();
  // The stand-in watches for the interrupt before it writes starts.log.
  WaitUntil([&] { return !dir.Read("starts.log").empty(); }, std::chrono::seconds(20));
  auto sent = (*process)->Interrupt();
  if (!sent) (void)(*process)->Kill();
  std::optional<Result<platform::ExitStatus>> exit;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { exit = co_await (*process)->Wait(); },
      boost::asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  if (!sent) return sent;
  if (!exit) {
    (void)(*process)->Kill();
    return Error::Format("the interrupted stand-in did not end: {}", dir.Read("output.txt"));
  }
  if (!*exit) return exit->error();
  if (!(*exit)->Success())
    return Error::Format("the interrupted stand-in ended with {}", (*exit)->Text());
  return Ok();
}

SupervisorProcess::SupervisorProcess(fs::path working_dir, std::vector<std::string> extra_env,
                                     std::vector<std::string> launcher)
    : dir_(std::move(working_dir)), log_path_(dir_ / "supervisor.log") {
  platform::SpawnOptions options;
  options.program = SupervisorBinary().string();
  if (!launcher.empty()) {
    options.args.assign(launcher.begin() + 1, launcher.end());
    options.args.push_back(options.program);
    options.program = launcher.front();
  }
  options.working_dir = dir_;
  options.output_file = log_path_;
  // A group of its own: its console interrupt reaches it alone (on Windows the only way to
  // send it one).
  options.own_process_group = true;
  if (!extra_env.empty()) {
    std::vector<std::string> env = platform::CurrentEnvironment();
    // A variable given anew replaces the inherited one (the first of two would win).
    for (const std::string& entry : extra_env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    options.environment = std::move(env);
  }
  auto started = platform::Process::Spawn(ioc_.get_executor(), options);
  if (!started)
    throw std::runtime_error("cannot start " + options.program + ": " + started.error().message());
  process_ = *started;
  boost::asio::co_spawn(
      ioc_,
      [this]() -> boost::asio::awaitable<void> {
        auto exit = co_await process_->Wait();
        int status = -1;
        if (exit) status = exit->signal != 0 ? 128 + exit->signal : exit->code;
        std::lock_guard lock(mu_);
        exit_status_ = status;
      },
      boost::asio::detached);
  waiter_ = std::thread([this] { ioc_.run(); });
}

SupervisorProcess::~SupervisorProcess() {
  if (Running()) {
    // A clean shutdown also stops the instances (within its grace of 10 s); a kill is the
    // fallback.
    if (Interrupt()) WaitExit(std::chrono::seconds(15));
    if (Running()) {
      (void)Kill();
      WaitExit(std::chrono::seconds(10));
    }
  }
  ioc_.stop();
  waiter_.join();
}

std::string SupervisorProcess::Log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool SupervisorProcess::WaitForLog(const std::string& substring,
                                   std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Log().find(substring) != std::string::npos; }, timeout);
}

namespace {

// The endpoint a client dials to reach a front listening on `hostname` ("host:port"; a
// wildcard or unparsable host is reached through loopback).
std::optional<boost::asio::ip::tcp::endpoint> DialableEndpoint(std::string_view hostname) {
  namespace ip = boost::asio::ip;
  auto colon = hostname.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  auto digits = hostname.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return std::nullopt;
  std::string host(hostname.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code bad;
  ip::address address = ip::make_address(host, bad);
  if (bad) address = ip::address_v4::loopback();
  if (address.is_unspecified())
    address = address.is_v6() ? ip::address(ip::address_v6::loopback())
                              : ip::address(ip::address_v4::loopback());
  return ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

bool Accepts(const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(endpoint, ec);
  return !ec;
}

}  // namespace

bool SupervisorProcess::WaitForStartUp(std::chrono::milliseconds timeout) const {
  const std::string line = "Starting HTTP server";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!WaitForLog(line, timeout)) return false;
  // The line comes before the listener is open: wait until the logged address accepts.
  std::string log = Log();
  size_t field = log.find("address=", log.find(line));
  size_t value = field + std::string_view("address=").size();
  auto endpoint = field == std::string::npos
                      ? std::nullopt
                      : DialableEndpoint(std::string_view(log).substr(
                            value, log.find_first_of(" \r\n", value) - value));
  if (!endpoint) return true;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return WaitUntil([&] { return Accepts(*endpoint); },
                   std::max(left, std::chrono::milliseconds(0)));
}

int SupervisorProcess::CountInLog(const std::string& substring) const {
  std::string log = Log();
  int count = 0;
  for (size_t at = log.find(substring); at != std::string::npos;
       at = log.find(substring, at + substring.size())) {
    ++count;
  }
  return count;
}

Result<> SupervisorProcess::Interrupt() const { return process_->Interrupt(); }

Result<> SupervisorProcess::Kill() const { return process_->Kill(); }

bool SupervisorProcess::Running() {
  std::lock_guard lock(mu_);
  return !exit_status_.has_value();
}

std::optional<int> SupervisorProcess::WaitExit(std::chrono::milliseconds timeout) {
  WaitUntil([this] { return !Running(); }, timeout);
  std::lock_guard lock(mu_);
  return exit_status_;
}

}  // namespace msup::testing
