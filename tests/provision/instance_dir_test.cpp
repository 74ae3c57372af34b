// Provisioning whole instance directories in a temporary working directory, twice, as two
// supervisor starts would.

#include "provision/instance_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "provision/game_folder.h"
#include "provision/provision_test_env.h"
#include "store/group_registry.h"
#include "support/file_fixture.h"
#include "support/platform_limits.h"
#include "support/temp_dir.h"

namespace msup::provision {
namespace {
namespace fs = std::filesystem;
using namespace testenv;

using msup::testing::ModeOf;
using msup::testing::Reported;

// A supervisor configuration whose replaced fields all differ from the instance values.
config::Configuration SupervisorConfig() {
  config::Configuration cfg;
  cfg.HTTP.Hostname = "0.0.0.0:8772";
  cfg.HTTP.SessionKey = "0123456789abcdef";
  cfg.HTTP.TLS = {true, "cert.pem", "key.pem"};
  cfg.Steam = {"steamuser", "", "shared_ac", false, "acServer.exe"};
  cfg.Store = {"boltdb", "store.db", "", std::chrono::seconds(10)};
  cfg.Server.Plugins = {{"plugin.exe", {"--a", "b c"}}};
  cfg.Accounts.AdminPasswordOverride = "override";
  return cfg;
}

void ExpectDerived(const config::Configuration& got, const config::Configuration& from) {
  EXPECT_EQ(got.Store.Type, "json");
  EXPECT_EQ(got.Store.Path, "store.json");
  EXPECT_EQ(got.Store.SharedPath, "../../shared_store.json");
  EXPECT_TRUE(std::regex_match(got.HTTP.Hostname, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)")))
      << got.HTTP.Hostname;
  EXPECT_FALSE(got.HTTP.TLS.Enabled);
  EXPECT_EQ(got.Steam.InstallPath, "assetto");
  EXPECT_TRUE(got.Server.DisableWindowsBrowserOpen);
  EXPECT_TRUE(got.Server.ScanContentFolderForChanges);
  // Everything else passes through.
  EXPECT_EQ(got.HTTP.SessionKey, from.HTTP.SessionKey);
  EXPECT_EQ(got.HTTP.TLS.CertPath, from.HTTP.TLS.CertPath);
  EXPECT_EQ(got.Steam.Username, from.Steam.Username);
  EXPECT_EQ(got.Steam.ExecutablePath, from.Steam.ExecutablePath);
  EXPECT_EQ(got.Store.ScheduledEventCheckLoop, from.Store.ScheduledEventCheckLoop);
  ASSERT_EQ(got.Server.Plugins.size(), from.Server.Plugins.size());
  if (!got.Server.Plugins.empty()) {
    EXPECT_EQ(got.Server.Plugins[0].Arguments, from.Server.Plugins[0].Arguments);
  }
  EXPECT_EQ(got.Accounts.AdminPasswordOverride, from.Accounts.AdminPasswordOverride);
}

TEST(InstanceDirName, PadsToTwoDigits) {
  const std::pair<int64_t, const char*> kCases[] = {
      {0, "SERVER_00"}, {7, "SERVER_07"}, {12, "SERVER_12"}, {100, "SERVER_100"}};
  for (const auto& [number, name] : kCases) EXPECT_EQ(InstanceDirName(number), name);
}

TEST(ModifyConfigForServer, ReplacesExactlyTheInstanceFieldsWhateverTheSupervisorHas) {
  struct Case {
    const char* name;
    bool tls;
    const char* store_type;
    const char* install_path;
    bool flags;
  };
  const Case cases[] = {
      {"TlsBoltStoreRelativeInstall", true, "boltdb", "assetto_shared", false},
      {"PlainJsonAbsoluteInstall", false, "json", "/srv/ac", true},
      {"EmptyValues", false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Configuration cfg = SupervisorConfig();
    cfg.HTTP.TLS.Enabled = c.tls;
    cfg.Store.Type = c.store_type;
    cfg.Steam.InstallPath = c.install_path;
    cfg.Server.DisableWindowsBrowserOpen = c.flags;
    cfg.Server.ScanContentFolderForChanges = c.flags;
    const config::Configuration before = cfg;
    portutil::PortAllocator ports;
    auto derived = modifyConfigForServer(cfg, ports);
    ASSERT_TRUE(derived) << derived.error().message();
    ExpectDerived(*derived, before);
    // The supervisor's record is left as it was.
    EXPECT_EQ(cfg.HTTP.TLS.Enabled, c.tls);
    EXPECT_EQ(cfg.Steam.InstallPath, c.install_path);
    EXPECT_EQ(cfg.HTTP.Hostname, "0.0.0.0:8772");
  }
}

class InstanceDirTest : public ::testing::Test {
 protected:
  InstanceDirTest() : path_(dir_.path() / "bin"), cwd_(dir_.path()) {
    fs::create_directories(dir_.path() / "bin");
    WriteRacedesk("racedesk build 1");
  }
  // Provisioning links each instance into the shared folder.
  void SetUp() override {
    auto links = msup::testing::ProbeDirLinks();
    SKIP_IF_NOT_SUPPORTED(links);
  }
  void WriteRacedesk(const std::string& content) {
    dir_.Write("racedesk.exe", content);
    fs::permissions(dir_.path() / "racedesk.exe", static_cast<fs::perms>(0644));
  }
  std::string Read(const fs::path& relative) const { return ReadFile(dir_.path() / relative); }
  // Provisions as start-up does, with one port allocator across the fixture's instances.
  Result<InstanceDir> Create(int64_t index, int64_t max_clients_override,
                             const config::Configuration& cfg) {
    auto shared = SharedGameFolder(cfg);
    if (!shared) return shared.error();
    store::GroupRegistry groups;
    boost::asio::io_context ioc;  // the groups watch of a seeded store is not run here
    return createServerInstance(index, max_clients_override, cfg, *shared,
                                {ioc.get_executor(), groups}, ports_);
  }

  // Provisions instances 0 and 1 as one supervisor start does; returns the log text.
  std::string StartSupervisor(const config::Configuration& cfg) {
    LogCapture log;
    auto first = Create(0, -1, cfg);
    auto second = Create(1, 12, cfg);
    std::string text = log.Text();
    EXPECT_TRUE(first) << first.error().message();
    EXPECT_TRUE(second) << second.error().message();
    if (first && second) {
      EXPECT_EQ(first->index, 0);
      EXPECT_EQ(first->folder, dir_.path() / "servers/SERVER_00");
      EXPECT_EQ(first->max_clients_override, -1);
      EXPECT_EQ(second->index, 1);
      EXPECT_EQ(second->max_clients_override, 12);
      for (const auto& [dir, instance] :
           {std::pair{"servers/SERVER_00", *first}, std::pair{"servers/SERVER_01", *second}}) {
        auto written = config::ParseConfiguration(Read(fs::path(dir) / "config.yml"));
        EXPECT_TRUE(written) << written.error().message();
        if (!written) continue;
        ExpectDerived(*written, cfg);
        EXPECT_EQ(instance.proxy_address, "http://" + written->HTTP.Hostname);
      }
    }
    return text;
  }

  msup::testing::TempDir dir_;
  portutil::PortAllocator ports_;
  ScopedPath path_;  // no SteamCMD: the shared folder gets the skeleton
  ScopedChdir cwd_;
};

TEST_F(InstanceDirTest, TwoStartsProvisionAndRefreshTwoInstances) {
  const config::Configuration cfg = SupervisorConfig();
  std::string first = StartSupervisor(cfg);
  EXPECT_NE(first.find("Creating/Updating server 0 at: servers/SERVER_00"), std::string::npos);
  EXPECT_NE(first.find("Creating/Updating server 1 at: servers/SERVER_01"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(first, std::regex(R"(Server 0 setup complete\. Took [0-9.]+[µmn]?s)")))
      << first;
  EXPECT_EQ(CountOf(first, "Creating barebones install."), 1u) << first;  // one install for both
  EXPECT_EQ(ModeOf("servers"), Reported(0755, /*folder=*/true));
  EXPECT_EQ(ModeOf("servers/SERVER_00"), Reported(0755, /*folder=*/true));
  EXPECT_EQ(Read("servers/SERVER_01/racedesk.exe"), "racedesk build 1");
  EXPECT_EQ(ModeOf("servers/SERVER_01/racedesk.exe"), Reported(0755));
  EXPECT_EQ(fs::read_symlink("servers/SERVER_01/assetto/manager"),
            dir_.path() / "shared_ac/manager");
  EXPECT_EQ(Read("servers/SERVER_00/assetto/manager/ks_tyres.ini").size(), 9329u);

  // Changes between the starts: a new program build, a hand edit, a hand-added system file.
  WriteRacedesk("racedesk build 2");
  dir_.Write("servers/SERVER_00/config.yml", "hand: edit\n");
  dir_.Write("servers/SERVER_00/assetto/system/notes.txt", "kept");
  dir_.Write("shared_ac/stracker/stracker.ini", "plugin");

  std::string second = StartSupervisor(cfg);
  EXPECT_EQ(second.find("Creating barebones install."), std::string::npos) << second;
  EXPECT_EQ(Read("servers/SERVER_00/racedesk.exe"), "racedesk build 2");
  EXPECT_EQ(Read("servers/SERVER_00/config.yml").find("hand:"), std::string::npos);
  EXPECT_EQ(Read("servers/SERVER_00/assetto/system/notes.txt"), "kept");
  EXPECT_EQ(Read("servers/SERVER_01/assetto/stracker/stracker.ini"), "plugin");
  EXPECT_TRUE(fs::is_symlink("servers/SERVER_00/assetto/content"));

  std::string third = StartSupervisor(cfg);
  EXPECT_NE(third.find("stracker path already exists (servers/SERVER_01/assetto/stracker). Will "
                       "not overwrite."),
            std::string::npos)
      << third;
}

TEST_F(InstanceDirTest, IndexIsPrintedWithAtLeastTwoDigits) {
  LogCapture log;
  auto created = Create(100, -1, SupervisorConfig());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_NE(log.Text().find("Creating/Updating server 100 at: servers/SERVER_100"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory("servers/SERVER_100/assetto/cfg"));
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `folder`, relative to it, with its content ("/" for a folder).
std::map<std::string, std::string> FilesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string relative = entry.path().lexically_relative(folder).generic_string();
    files[relative] = entry.is_regular_file() ? ReadAll(entry.path()) : "/";
  }
  return files;
}

TEST_F(InstanceDirTest, AnExistingStoreFolderIsLeftExactlyAsItWas) {
  const std::map<std::string, std::map<std::string, std::string>> kStores = {
      {"empty", {}},
      {"version only", {{"meta/version.json", "7\n"}}},
  };
  for (const auto& [name, files] : kStores) {
    SCOPED_TRACE(name);
    const fs::path store = dir_.path() / "servers/SERVER_00/store.json";
    fs::remove_all(store);
    fs::create_directories(store);
    for (const auto& [file, text] : files)
      dir_.Write(store.lexically_relative(dir_.path()) / file, text);
    const auto before = FilesBelow(store);

    LogCapture log;
    auto created = Create(0, -1, SupervisorConfig());
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_NE(log.Text().find("will not recreate."), std::string::npos) << log.Text();
    EXPECT_EQ(FilesBelow(store), before);
    EXPECT_EQ(created->game_ports.http, 0);  // not known: the store holds no options
  }
}

TEST_F(InstanceDirTest, MissingRacedeskStopsAfterWritingTheConfig) {
  fs::remove("racedesk.exe");
  auto created = Create(0, -1, SupervisorConfig());
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().IsNotFound()) << created.error().message();
  EXPECT_TRUE(fs::exists("servers/SERVER_00/config.yml"));  // nothing is rolled back
  EXPECT_FALSE(fs::exists("servers/SERVER_00/assetto"));
}

}  // namespace
}  // namespace msup::provision
