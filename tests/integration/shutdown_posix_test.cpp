// The supervisor binary on Linux: SIGTERM and SIGHUP end it as Ctrl+C does, a second signal ends
// its grace at once, and however it ends (SIGKILL included) no instance outlives it; a stopped
// (SIGSTOP) or killed instance is seen by the health monitor with no page loaded.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/front_request.h"
#include "support/supervisor_process.h"

namespace msup::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using std::chrono::seconds;

// Every process that an instance of `folder` started and that still runs.
std::vector<int> LiveInstances(const WorkFolder& folder, int servers) {
  std::vector<int> live;
  for (int i = 0; i < servers; ++i) {
    for (int pid : folder.Pids(i, "starts.log")) {
      if (ProcessAlive(pid)) live.push_back(pid);
    }
  }
  return live;
}

// Kills what a failed test left running.
struct Leftovers {
  const WorkFolder& folder;
  int servers;
  ~Leftovers() {
    for (int pid : LiveInstances(folder, servers)) ::kill(pid, SIGKILL);
  }
};

struct SignalCase {
  const char* name;
  int signal;
};

class EndsLikeCtrlC : public ::testing::TestWithParam<SignalCase> {};

// The instances are interrupted and given their grace (the slow one uses a part of it): the
// supervisor exits with status 0 only once none of them runs.
TEST_P(EndsLikeCtrlC, InterruptsEveryInstanceWaitsAndExits0) {
  WorkFolderOptions options;
  options.servers = 2;
  options.standin_json[1] = R"({"stop_delay_ms": 1500})";
  WorkFolder folder(options);
  Leftovers leftovers{folder, 2};
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  ASSERT_EQ(::kill(supervisor.Pid(), GetParam().signal), 0);
  EXPECT_EQ(supervisor.WaitExit(seconds(20)), 0) << supervisor.Log();
  EXPECT_TRUE(LiveInstances(folder, 2).empty()) << "an instance outlived the supervisor";
  EXPECT_EQ(supervisor.CountInLog("^C detected, shutting down cleanly"), 1) << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("Stand-in stops slowly as asked"), 1) << supervisor.Log();
  for (int i : {0, 1}) {
    EXPECT_EQ(folder.Pids(i, "interrupted.log"), folder.Pids(i, "starts.log")) << i;
  }
}

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Signals, EndsLikeCtrlC,
                         ::testing::Values(SignalCase{"Sigterm", SIGTERM},
                                           SignalCase{"Sighup", SIGHUP}),
                         [](const auto& info) { return info.param.name; });

// A second signal during the grace ends every instance at once, the slow one included.
TEST(Shutdown, SecondSignalDuringTheGraceEndsAtOnce) {
  WorkFolderOptions options;
  options.standin_json[0] = R"({"stop_delay_ms": 600000})";
  WorkFolder folder(options);
  Leftovers leftovers{folder, 1};
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  ASSERT_EQ(::kill(supervisor.Pid(), SIGTERM), 0);
  ASSERT_TRUE(supervisor.WaitForLog("Stand-in stops slowly as asked", seconds(10)))
      << supervisor.Log();
  ASSERT_EQ(::kill(supervisor.Pid(), SIGINT), 0);
  EXPECT_EQ(supervisor.WaitExit(seconds(20)), 0) << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("Interrupted again: ending every instance now"), 1)
      << supervisor.Log();
  EXPECT_TRUE(WaitUntil([&] { return LiveInstances(folder, 1).empty(); }, seconds(10)));
}

// Nothing of the supervisor runs when it is killed; its instances end all the same.
TEST(Shutdown, KilledSupervisorLeavesNoInstanceBehind) {
  WorkFolder folder({.servers = 2});
  Leftovers leftovers{folder, 2};
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  ASSERT_EQ(LiveInstances(folder, 2).size(), 2u);

  ASSERT_TRUE(supervisor.Kill());
  EXPECT_EQ(supervisor.WaitExit(seconds(10)), 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return LiveInstances(folder, 2).empty(); }, seconds(10)))
      << "instances outlived the killed supervisor";
}

// Instance `number` as the front's status.json shows it (null when the front did not answer).
nlohmann::json Instance(const WorkFolder& folder, int number) {
  try {
    auto response =
        FrontRequest(folder.HttpHostname(), http::verb::get, "/multiserver/status.json");
    auto status = nlohmann::json::parse(response.body(), nullptr, false);
    if (status.is_discarded()) return nullptr;
    return status["instances"][number];
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool ShownAs(const WorkFolder& folder, int number, const std::string& state, int restarts) {
  auto instance = Instance(folder, number);
  return instance.is_object() && instance["state"] == state && instance["restarts"] == restarts;
}

// A stopped process (SIGSTOP) accepts connections and answers nothing, its interrupt included:
// the monitor restarts it after two unanswered polls, ending it by force after the grace, and
// the new process is shown healthy. Only status.json is read: no page polls anything.
TEST(Monitor, StoppedInstanceIsRestartedAndHealthyAgain) {
  WorkFolderOptions options;
  options.servers_yml = "servers: 1\nhealth: {interval: 500ms, restart_after: 2}\n";
  WorkFolder folder(options);
  Leftovers leftovers{folder, 1};
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  const int stopped = folder.Pids(0, "starts.log").front();
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);

  ASSERT_TRUE(supervisor.WaitForLog("Server: 0 did not answer 2 health checks in a row; restarting",
                                    seconds(30)))
      << supervisor.Log();
  EXPECT_TRUE(WaitUntil([&] { return ShownAs(folder, 0, "healthy", 1); }, seconds(60)))
      << Instance(folder, 0).dump() << "\n"
      << supervisor.Log();
  EXPECT_FALSE(ProcessAlive(stopped));
  EXPECT_EQ(folder.Pids(0, "starts.log").size(), 2u);
}

// A killed instance is restarted at once; the monitor then finds it healthy, with no page
// loaded (without the monitor it stayed "restarting" until a page's switcher polled it).
TEST(Monitor, KilledInstanceIsShownHealthyAgainWithoutAnyPage) {
  WorkFolderOptions options;
  options.servers_yml = "servers: 1\nhealth: {interval: 500ms}\n";
  WorkFolder folder(options);
  Leftovers leftovers{folder, 1};
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  ASSERT_EQ(::kill(folder.Pids(0, "starts.log").front(), SIGKILL), 0);
  ASSERT_TRUE(supervisor.WaitForLog("Server: 0 crashed. Restarting...", seconds(10)));
  EXPECT_TRUE(WaitUntil([&] { return ShownAs(folder, 0, "healthy", 1); }, seconds(30)))
      << Instance(folder, 0).dump() << "\n"
      << supervisor.Log();
}

}  // namespace
}  // namespace msup::testing
