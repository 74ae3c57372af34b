// The supervisor binary with stand-in instances: restarts after error exits, none after a clean
// exit, and the environment each instance receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/supervisor_process.h"

namespace msup::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(Supervision, RestartsAtOnceAndRepeatedlyAfterErrorExit) {
  WorkFolderOptions options;
  options.standin_json[0] = R"({"exit_after_ms": 400, "exit_status": 1})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());

  ASSERT_TRUE(WaitUntil(
      [&] { return supervisor.CountInLog("Server: 0 crashed. Restarting...") >= 4; }, seconds(20)))
      << supervisor.Log();
  EXPECT_NE(supervisor.Log().find(R"(error="exit status 1")"), std::string::npos)
      << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("Failed to restart server"), 0);
  // Every start is a new process of the same instance (the last one may still be starting).
  EXPECT_TRUE(WaitUntil([&] { return folder.Pids(0, "starts.log").size() >= 5; }, seconds(5)));
  auto pids = folder.Pids(0, "starts.log");
  EXPECT_EQ(std::set<pid_t>(pids.begin(), pids.end()).size(), pids.size());
  EXPECT_TRUE(supervisor.Running());
}

TEST(Supervision, CleanExitIsNotRestarted) {
  WorkFolderOptions options;
  options.standin_json[0] = R"({"exit_after_ms": 1000, "exit_status": 0})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());

  ASSERT_TRUE(supervisor.WaitForLog("Received OK health check for server: 0", seconds(20)))
      << supervisor.Log();
  ASSERT_TRUE(WaitUntil([&] { return !folder.Pids(0, "starts.log").empty(); }, seconds(5)));
  pid_t first = folder.Pids(0, "starts.log").front();
  // Reaped by the supervisor: it has seen the exit and decided.
  ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(first)); },
                        seconds(10)));
  // A wrongful restart would show as a second start; none comes within the bound.
  EXPECT_FALSE(WaitUntil(
      [&] {
        return folder.Pids(0, "starts.log").size() > 1 ||
               supervisor.CountInLog("Starting server 0") > 1;
      },
      milliseconds(1500)));
  EXPECT_EQ(folder.Pids(0, "starts.log").size(), 1u);
  EXPECT_EQ(supervisor.CountInLog("crashed"), 0) << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("Starting server 0"), 1) << supervisor.Log();
  EXPECT_TRUE(supervisor.Running());
}

TEST(Supervision, EnvironmentIsExactlyTheOverrideOrInherited) {
  WorkFolderOptions options;
  options.servers = 3;
  options.max_clients_override = {12, 0};  // instance 2 has no entry: -1
  for (int i = 0; i < 3; ++i) options.standin_json[i] = R"({"env_file": "env.txt"})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path(), {"MSUP_TEST_MARKER=inherited"});

  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  EXPECT_EQ(Lines(folder.Read("servers/SERVER_00/env.txt")),
            std::vector<std::string>{"MAX_CLIENTS_OVERRIDE=12"});
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    auto env = Lines(folder.Read(folder.InstanceDir(i) / "env.txt"));
    EXPECT_NE(std::find(env.begin(), env.end(), "MSUP_TEST_MARKER=inherited"), env.end());
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& line) {
                              return line.rfind("MAX_CLIENTS_OVERRIDE=", 0) == 0;
                            }),
              0);
  }
}

TEST(Supervision, InstancesRunInTheirOwnFolders) {
  WorkFolder folder({.servers = 2});
  SupervisorProcess supervisor(folder.path());

  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  for (int i : {0, 1}) {
    auto pids = folder.Pids(i, "starts.log");
    ASSERT_EQ(pids.size(), 1u) << i;
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pids[0]) + "/cwd", ec);
    EXPECT_EQ(cwd, std::filesystem::canonical(folder.InstanceDir(i)));
  }
  EXPECT_LT(supervisor.Log().find("Received OK health check for server: 0"),
            supervisor.Log().find("Starting server 1"));
}

}  // namespace
}  // namespace msup::testing
