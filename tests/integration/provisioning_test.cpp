// The supervisor binary provisioning two instances in a bare folder, started twice: the second
// start updates everything in place.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/this_process.h"
#include "support/platform_limits.h"
#include "support/supervisor_process.h"
#include "util/path.h"

namespace msup::testing {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr auto kStartTimeout = seconds(120);  // skeleton install and two stand-in starts
constexpr auto kExitTimeout = seconds(30);

// PATH for the supervisor: an empty folder, so no SteamCMD is ever found and run.
class NoSteamCMDPath {
 public:
  explicit NoSteamCMDPath(const fs::path& dir) {
    fs::create_directories(dir);
    if (const char* old = std::getenv("PATH")) old_ = old;
    EXPECT_TRUE(platform::SetEnv("PATH", dir.string()));
  }
  ~NoSteamCMDPath() {
    if (old_) {
      EXPECT_TRUE(platform::SetEnv("PATH", *old_));
    }
  }

 private:
  std::optional<std::string> old_;
};

// Runs the supervisor until it serves (the `run`th such line in the appended log), then stops it.
void RunUntilServing(const WorkFolder& folder, int run) {
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(WaitUntil([&] { return supervisor.CountInLog("Starting HTTP server") >= run; },
                        kStartTimeout))
      << supervisor.Log();
  // Stopped as a user stops it; where the interrupt cannot be sent (Wine), killed.
  auto interrupted = supervisor.Interrupt();
  if (NotSupported(interrupted)) interrupted = supervisor.Kill();
  EXPECT_TRUE(interrupted) << interrupted.error().message();
  EXPECT_TRUE(supervisor.WaitExit(kExitTimeout)) << supervisor.Log();
}

// True when `path` itself is a link (a junction on Windows).
bool IsLink(const fs::path& path) {
  auto info = platform::Lstat(path);
  return info && info->kind == platform::FileKind::kLink;
}

TEST(Provisioning, TwoStartsOnABareFolderProvisionThenUpdateInPlace) {
  // Where links cannot be made, provisioning copies the shared folders instead (covered by the
  // provisioning unit tests); this test follows the links.
  auto links = ProbeDirLinks();
  SKIP_IF_NOT_SUPPORTED(links);
  WorkFolder folder({.servers = 2});
  NoSteamCMDPath path(folder.path() / "empty-bin");
  fs::remove_all(folder.path() / "assetto");  // a bare folder: the skeleton gets installed

  RunUntilServing(folder, 1);
  std::string log = folder.Read("supervisor.log");
  // The path in the platform's form (servers\SERVER_01 on Windows).
  EXPECT_NE(
      log.find("Creating/Updating server 1 at: " + (fs::path("servers") / "SERVER_01").string()),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Could not find or install Assetto Corsa Server using SteamCMD. Creating "
                     "barebones install."),
            std::string::npos)
      << log;
  folder.Write("assetto/manager/shared.txt", "shared");
  for (int n : {0, 1}) {
    fs::path dir = folder.InstanceDir(n);
    EXPECT_NE(folder.Read(dir / "config.yml").find("127.0.0.1:"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(dir / "racedesk.exe"));
    EXPECT_TRUE(IsLink(dir / "assetto/content"));
    EXPECT_TRUE(IsLink(dir / "assetto/manager"));
    EXPECT_EQ(folder.Read(dir / "assetto/manager/shared.txt"), "shared");
    EXPECT_TRUE(fs::is_directory(dir / "assetto/logs/session"));
  }
  EXPECT_EQ(fs::file_size(folder.path() / "servers/SERVER_01/assetto/system/data/surfaces.ini"),
            923u);

  folder.Write("servers/SERVER_00/assetto/system/notes.txt", "kept");
  folder.Write("assetto/stracker/stracker.ini", "plugin");
  RunUntilServing(folder, 2);
  log = folder.Read("supervisor.log");
  EXPECT_EQ(log.find("Creating barebones install."), log.rfind("Creating barebones install."));
  EXPECT_NE(log.rfind("Server 1 setup complete. Took "),
            log.find("Server 1 setup complete. Took "));
  EXPECT_EQ(folder.Read("servers/SERVER_00/assetto/system/notes.txt"), "kept");
  EXPECT_EQ(folder.Read("servers/SERVER_01/assetto/stracker/stracker.ini"), "plugin");
  EXPECT_TRUE(IsLink(folder.InstanceDir(1) / "assetto/setups"));
}

// A file of the shared game folder whose path below an instance is longer than the 260
// characters of Windows' old limit (MAX_PATH): where folders cannot be linked, the instance gets
// a copy, which reaches such paths too.
TEST(Provisioning, FilesDeeperThanTheOldPathLimitReachEveryInstance) {
  WorkFolder folder({.servers = 2});
  fs::path deep = "assetto/content/tracks";
  for (char c = 'a'; c < 'h'; ++c) deep /= std::string(40, c);
  const fs::path file = deep / "surfaces.ini";
  ASSERT_GT(pathutil::Utf8FromPath(folder.InstanceDir(1) / file).size(), 300u);
  std::error_code ec;
  fs::create_directories(folder.path() / deep, ec);
  auto written = platform::WriteFile(folder.path() / file, "[SURFACE_0]\n", 0666);
#ifdef _WIN32
  // Only a program that declares itself long-path aware, on a system whose policy allows it,
  // reaches such paths; the supervisor declares it, this test program does not.
  if (ec || !written) GTEST_SKIP() << "this system refuses the test's own long path";
#endif
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(written) << written.error().message();

  RunUntilServing(folder, 1);
  for (int n : {0, 1}) {
    auto read = platform::ReadFile(folder.InstanceDir(n) / file);
    ASSERT_TRUE(read) << n << ": " << read.error().message() << "\n"
                      << folder.Read("supervisor.log");
    EXPECT_EQ(*read, "[SURFACE_0]\n");
  }
}

// Names outside ASCII where paths are made from text: the working folder (and so the stores and
// the watched groups folder below it) and the shared game folder, an existing one, which must be
// found, not installed beside it.
// The C++ library on Windows reads a path made from plain text in the narrow encoding, which
// turned "spiel ö" into "spiel Ã¶".
TEST(Provisioning, NonAsciiFolderNamesAreUsedAsWritten) {
  WorkFolderOptions options;
  options.preinstall_game_folder = false;
  WorkFolder folder(options);
  std::string config = DefaultConfigYml(folder.HttpHostname());
  const std::string from = "install_path: assetto";
  ASSERT_NE(config.find(from), std::string::npos);
  config.replace(config.find(from), from.size(), "install_path: \"spiel ö\"");
  const fs::path work = folder.path() / pathutil::PathFromUtf8("wörk ü");
  fs::create_directories(work / pathutil::PathFromUtf8("spiel ö/system/data"));
  folder.Write(work / pathutil::PathFromUtf8("spiel ö/system/data/surfaces.ini"), "[SURFACE_0]\n");
  folder.Write(work / "config.yml", config);
  fs::copy_file(folder.path() / "servers.yml", work / "servers.yml");
  fs::copy_file(folder.path() / "racedesk.exe", work / "racedesk.exe");
  NoSteamCMDPath path(folder.path() / "empty-bin");

  {
    SupervisorProcess supervisor(work);
    ASSERT_TRUE(supervisor.WaitForStartUp(kStartTimeout)) << supervisor.Log();
    std::string log = supervisor.Log();
    EXPECT_EQ(log.find("Creating barebones install"), std::string::npos) << log;
    // The groups watcher names the folder it watches as found below the working folder (a fresh
    // shared store has no groups folder yet, which it reports).
    const size_t watched = log.find("shared_store.json");
    ASSERT_NE(watched, std::string::npos) << log;
    const size_t line = log.rfind('\n', watched) + 1;
    EXPECT_NE(log.substr(line, watched - line).find("wörk ü"), std::string::npos) << log;
    auto interrupted = supervisor.Interrupt();
    if (NotSupported(interrupted)) interrupted = supervisor.Kill();
    EXPECT_TRUE(interrupted) << interrupted.error().message();
    EXPECT_TRUE(supervisor.WaitExit(kExitTimeout)) << supervisor.Log();
  }
  const fs::path instance = work / "servers/SERVER_00";
  // The instance's store, below the non-ASCII working folder.
  auto store = platform::Stat(instance / "store.json");
  EXPECT_TRUE(store && store->kind == platform::FileKind::kFolder);
  auto shown = platform::Stat(instance / "assetto/system/data/surfaces.ini");
  EXPECT_TRUE(shown && shown->kind == platform::FileKind::kFile);
  // Nothing was made under a name read in another encoding.
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    const std::string name = pathutil::Utf8FromPath(entry.path().filename());
    EXPECT_EQ(name.find("Ã"), std::string::npos) << name;
  }
}

// The ports an instance was given: its own HTTP port (http.hostname of its config.yml) and the
// game ports its store holds.
struct InstancePorts {
  int http = 0;
  int game_http = 0;
  int game_tcp = 0;
  int game_udp = 0;
};

InstancePorts PortsOf(const WorkFolder& folder, int64_t number) {
  InstancePorts ports;
  const std::string config = folder.Read(folder.InstanceDir(number) / "config.yml");
  const std::string loopback = "127.0.0.1:";
  if (auto at = config.find(loopback); at != std::string::npos) {
    ports.http = std::atoi(config.c_str() + at + loopback.size());
  }
  auto options = nlohmann::json::parse(
      folder.Read(folder.InstanceDir(number) / "store.json/server_options.json"), nullptr, false);
  if (options.is_object()) {
    ports.game_http = options.value("HTTPPort", 0);
    ports.game_tcp = options.value("TCPPort", 0);
    ports.game_udp = options.value("UDPPort", 0);
  }
  return ports;
}

// Every TCP port (the instances' own and their game servers' HTTP and TCP ports) stands once
// among the instances, and so does every UDP port; what is not, said as "tcp 9600: 0, 3".
std::vector<std::string> PortsGivenTwice(const WorkFolder& folder, int64_t servers) {
  std::map<std::pair<std::string, int>, std::vector<int64_t>> holders;
  for (int64_t n = 0; n < servers; ++n) {
    const InstancePorts ports = PortsOf(folder, n);
    for (int port : {ports.http, ports.game_http, ports.game_tcp})
      holders[{"tcp", port}].push_back(n);
    holders[{"udp", ports.game_udp}].push_back(n);
  }
  std::vector<std::string> twice;
  for (const auto& [port, instances] : holders) {
    if (port.second <= 0) {
      twice.push_back(port.first + " port missing for " + std::to_string(instances.size()));
      continue;
    }
    if (instances.size() < 2) continue;
    std::string text = port.first + " " + std::to_string(port.second) + ":";
    for (int64_t n : instances) text += " " + std::to_string(n);
    twice.push_back(text);
  }
  return twice;
}

// Two hundred instances provisioned in one start: no port is written into two of them (the
// system, asked for a free port, offers one it offered before every so often).
TEST(Provisioning, TwoHundredInstancesGetDistinctPorts) {
  constexpr int64_t kServers = 200;
  WorkFolderOptions options{.servers = kServers};
#ifndef _WIN32
  // Each instance gets a copy of racedesk.exe: 200 copies of the stand-in of a sanitizer build
  // (60 MB and more) would fill gigabytes, so here racedesk.exe is a script that runs the one
  // stand-in in the instance's folder.
  options.copy_standin = false;
#endif
  WorkFolder folder(options);
#ifndef _WIN32
  auto launcher = folder.Write(
      "racedesk.exe", "#!/bin/sh\nexec '" + pathutil::Utf8FromPath(StandinBinary()) + "' \"$@\"\n");
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
#endif
  SupervisorProcess supervisor(folder.path());
  // Every folder is provisioned before the first instance starts.
  ASSERT_TRUE(supervisor.WaitForLog("Starting server 0", seconds(240))) << supervisor.Log();
  EXPECT_EQ(PortsGivenTwice(folder, kServers), std::vector<std::string>{});
  // The first instances run on the ports they were given.
  EXPECT_TRUE(supervisor.WaitForLog("Received OK health check for server: 1", seconds(60)))
      << supervisor.Log();
}

// An instance added to earlier ones gets game ports that none of their stores holds, though
// none of them runs (and so holds its ports) while the new store is seeded.
TEST(Provisioning, AnAddedInstanceGetsPortsNoEarlierStoreHolds) {
  WorkFolder folder({.servers = 1});
  RunUntilServing(folder, 1);
  folder.Write("servers.yml", "servers: 2\n");
  RunUntilServing(folder, 2);
  EXPECT_EQ(PortsGivenTwice(folder, 2), std::vector<std::string>{});
}

// A port of an instance that another program holds when the instance starts is reported once,
// with the instance and the port, however often the instance is started again.
TEST(Provisioning, PortInUseAtAStartIsReportedOnce) {
  WorkFolderOptions options;
  options.standin_json[0] = R"({"exit_after_ms": 300, "exit_status": 1})";
  WorkFolder folder(options);
  {
    // Provisioned (and crash-looping) once, so that its store and ports exist.
    SupervisorProcess first(folder.path());
    ASSERT_TRUE(first.WaitForLog("Starting server 0", seconds(60))) << first.Log();
  }
  const int taken = PortsOf(folder, 0).game_tcp;
  ASSERT_GT(taken, 0);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor holder(ioc);
  boost::system::error_code ec;
  holder.open(boost::asio::ip::tcp::v4(), ec);
  if (!ec)
    holder.bind({boost::asio::ip::address_v4::any(), static_cast<unsigned short>(taken)}, ec);
  if (!ec) holder.listen(1, ec);
  ASSERT_FALSE(ec) << "cannot hold port " << taken << ": " << ec.message();

  SupervisorProcess supervisor(folder.path());
  const std::string line =
      "Server: 0 finds port " + std::to_string(taken) + " in use before it starts";
  ASSERT_TRUE(
      WaitUntil([&] { return supervisor.CountInLog("Starting server 0") >= 4 + 1; }, seconds(60)))
      << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog(line), 1) << supervisor.Log();
  EXPECT_NE(supervisor.Log().find(line + " protocol=tcp for=\"the game server's TCP port\""),
            std::string::npos)
      << supervisor.Log();
}

}  // namespace
}  // namespace msup::testing
