#include "store/seeding.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "store/group_registry.h"
#include "store/json_store.h"
#include "store/migrations.h"
#include "store/record_format.h"
#include "support/temp_dir.h"

namespace msup::store {
namespace {

namespace fs = std::filesystem;

class SeedingTest : public ::testing::Test {
 protected:
  SeedingTest() {
    cfg_.Store.Type = "json";
    cfg_.Store.Path = "store.json";
    // Taken from the instance folder: two levels up from servers/SERVER_00 is the temporary folder
    // itself, so the instances all reach one shared_store.json, which tests prepare through dir_.
    cfg_.Store.SharedPath = "../../shared_store.json";
  }
  std::string Instance(int index) const {
    return (dir_.path() / "servers" / fmt::format("SERVER_{:02d}", index)).string();
  }
  // Seeds instance `index` and returns what it logged.
  std::string Seed(int index) {
    fs::create_directories(Instance(index));
    ::testing::internal::CaptureStderr();
    Result<> seeded = setupRacedeskStore(Instance(index), cfg_, index, Watch(), ports_);
    // Ends the capture before the result is checked: gtest allows one stderr capturer at a time,
    // and the next Seed opens another.
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(seeded) << seeded.error().message();
    return logged;
  }
  GlobalServerConfig Options(int index) const {
    JSONStore store(Instance(index) + "/store.json", Instance(index) + "/store.json");
    // A missing file would not fail here, as loading then writes and returns the defaults; the
    // "Server N" name is what proves that seeding wrote the options.
    auto options = store.LoadServerOptions();
    EXPECT_TRUE(options);
    return options ? *options : GlobalServerConfig{};
  }
  GroupsWatch Watch() { return {ioc_.get_executor(), registry_, std::chrono::milliseconds(10)}; }
  fs::path VersionFile(int index) const {
    return fs::path(Instance(index)) / "store.json" / "meta" / "version.json";
  }

  msup::testing::TempDir dir_;
  config::Configuration cfg_;
  // Declared before ioc_ and so destroyed after it: watcher tasks still suspended on ioc_ are gone
  // before the registry they fill.
  GroupRegistry registry_;
  portutil::PortAllocator ports_;
  boost::asio::io_context ioc_;  // runs the groups watchers of seeded stores
};

void ExpectGamePort(int64_t port) {
  EXPECT_GE(port, 9600);
  EXPECT_LT(port, 32768);
}

TEST_F(SeedingTest, CleanInstallationThenAThirdInstanceJoiningTheSharedStore) {
  Seed(0);
  Seed(1);
  std::set<int64_t> tcp, udp;
  for (int i = 0; i < 2; ++i) {
    GlobalServerConfig options = Options(i);
    EXPECT_EQ(options.Name, fmt::format("Server {}", i + 1));
    ExpectGamePort(options.HTTPPort);
    ExpectGamePort(options.TCPPort);
    ExpectGamePort(options.UDPPort);
    EXPECT_LT(options.HTTPPort, options.TCPPort);  // both from one ascending search
    tcp.insert({options.HTTPPort, options.TCPPort});
    udp.insert(options.UDPPort);
    // Everything else keeps the defaults.
    GlobalServerConfig expected = ConfigDefault();
    expected.Name = options.Name;
    expected.HTTPPort = options.HTTPPort;
    expected.TCPPort = options.TCPPort;
    expected.UDPPort = options.UDPPort;
    EXPECT_EQ(options, expected);
    EXPECT_FALSE(fs::exists(VersionFile(i)));  // no shared store yet
    auto ports = ReadGamePorts(Instance(i), cfg_);
    ASSERT_TRUE(ports) << ports.error().message();
    EXPECT_EQ(ports->udp, options.UDPPort);
    EXPECT_EQ(ports->tcp, options.TCPPort);
    EXPECT_EQ(ports->http, options.HTTPPort);
  }
  EXPECT_EQ(tcp.size(), 4u);
  EXPECT_EQ(udp.size(), 2u);

  // The instances have since created the shared accounts folder; a third instance is added.
  fs::create_directories(dir_.path() / "shared_store.json" / "accounts");
  for (int i = 0; i < 2; ++i) {
    std::string logged = Seed(i);
    EXPECT_NE(logged.find(fmt::format("Store exists at: {}, will not recreate.",
                                      (fs::path(Instance(i)) / "store.json").string())),
              std::string::npos)
        << logged;
  }
  std::string logged = Seed(2);
  EXPECT_NE(logged.find("Server 2 detected that a shared store already exists. Setting migration "
                        "version to latest (125)"),
            std::string::npos)
      << logged;
  EXPECT_EQ(Options(2).Name, "Server 3");
  EXPECT_EQ(dir_.Read(VersionFile(2).lexically_relative(dir_.path())), "125\n");
  EXPECT_EQ(Options(0).Name, "Server 1");  // untouched
}

TEST_F(SeedingTest, PlainFilesCountAsExistingStoreAndSharedStore) {
  dir_.Write("servers/SERVER_00/store.json", "not a folder");
  std::string logged = Seed(0);
  EXPECT_NE(logged.find("will not recreate."), std::string::npos) << logged;
  EXPECT_EQ(dir_.Read("servers/SERVER_00/store.json"), "not a folder");

  dir_.Write("shared_store.json/accounts", "");
  // Instance 1 is used because instance 0 now counts as having a store and would not be seeded.
  Seed(1);
  EXPECT_TRUE(fs::exists(VersionFile(1)));
}

TEST_F(SeedingTest, MarkerExaminationFailureIsReturned) {
  // "shared_store.json" is a file, so examining shared_store.json/accounts fails with
  // "not a directory", which is no "does not exist".
  dir_.Write("shared_store.json", "");
  fs::create_directories(Instance(0));
  // Called directly, since Seed expects success. The marker is examined before anything is
  // created, so the failure leaves no store.json that a later run would take for an existing
  // store.
  auto seeded = setupRacedeskStore(Instance(0), cfg_, 0, Watch(), ports_);
  ASSERT_FALSE(seeded);
  EXPECT_FALSE(fs::exists(fs::path(Instance(0)) / "store.json"));
}

TEST_F(SeedingTest, NewStoreWatchesTheSharedGroupsFolder) {
  fs::create_directories(dir_.path() / "shared_store.json" / "groups");
  std::string logged = Seed(0);
  EXPECT_NE(logged.find("Initialising JSON store permission groups watching"), std::string::npos)
      << logged;
  // An instance adds a group; the watcher started by the seeding registers it.
  Group group;
  group.Name = "Marshals";
  group.Permissions = std::make_shared<GroupPermissions>();
  group.Permissions->ID = *ParseUuid("99999999-0000-0000-0000-000000000040");
  // The file name must be the canonical form of the ID inside, or listing the groups skips the
  // file.
  dir_.Write("shared_store.json/groups/99999999-0000-0000-0000-000000000040.json",
             EncodeRecord(EncodeGroup(group)));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (registry_.Name(group.Permissions->ID) != "Marshals" &&
         std::chrono::steady_clock::now() < until) {
    // No other thread runs ioc_, so the watcher polls only during these calls and cannot see the
    // file half written.
    ioc_.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(registry_.Name(group.Permissions->ID), "Marshals");
}

TEST(Migrations, RegistryHoldsTheVersions) {
  auto migrations = Migrations();
  ASSERT_EQ(migrations.size(), 125u);
  EXPECT_EQ(LatestSchemaVersion(), 125);
  EXPECT_EQ(migrations.front().String(), "Add Entrant ID to Championships");
  EXPECT_EQ(migrations.back().String(), "Add Permission for Audit Logs Clear");
  std::set<size_t> unnamed;
  for (size_t i = 0; i < migrations.size(); ++i) {
    // Versions count from 1, so the entry at index 2 is version 3.
    if (migrations[i].String().empty()) unnamed.insert(i + 1);
  }
  EXPECT_EQ(unnamed, (std::set<size_t>{3, 8, 17, 25, 41, 64, 65, 92}));
  EXPECT_EQ(migrations[65].String(), "Add New Permission Groups");  // version 66
}

}  // namespace
}  // namespace msup::store
