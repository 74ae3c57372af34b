// The supervisor binary with stand-in instances: restarts after error exits, none after a clean
// exit, and the environment each instance receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/supervisor_process.h"
#include "support/test_certificate.h"
#include "support/webhook_receiver.h"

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

// The environment an instance wrote, without what Windows itself needs and Wine adds to every
// process: SYSTEMROOT (the supervisor adds it on Windows when the list lacks it; Wine adds it
// anyway, so its origin cannot be proven there), SYSTEMDRIVE and WINE*. No other platform sets
// these names.
std::vector<std::string> InstanceEnvironment(const std::string& text) {
  std::vector<std::string> entries;
  for (auto& line : Lines(text)) {
    std::string name = line.substr(0, line.find('='));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "SYSTEMROOT" || name == "SYSTEMDRIVE" || name.rfind("WINE", 0) == 0) continue;
    entries.push_back(line);
  }
  return entries;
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
  EXPECT_EQ(supervisor.CountInLog("times in a row"), 0) << supervisor.Log();
  // Every start is a new process of the same instance (the last one may still be starting).
  EXPECT_TRUE(WaitUntil([&] { return folder.Pids(0, "starts.log").size() >= 5; }, seconds(5)));
  auto pids = folder.Pids(0, "starts.log");
  EXPECT_EQ(std::set<int>(pids.begin(), pids.end()).size(), pids.size());
  EXPECT_TRUE(supervisor.Running());
}

TEST(Supervision, CleanExitIsNotRestarted) {
  WorkFolderOptions options;
  // Long enough for start-up's second poll (a second after a first one that may come before
  // the instance listens) to find it still running.
  options.standin_json[0] = R"({"exit_after_ms": 3000, "exit_status": 0})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());

  ASSERT_TRUE(supervisor.WaitForLog("Received OK health check for server: 0", seconds(20)))
      << supervisor.Log();
  ASSERT_TRUE(WaitUntil([&] { return !folder.Pids(0, "starts.log").empty(); }, seconds(5)));
  // The instance has ended; the supervisor sees that at once and decides.
  ASSERT_TRUE(supervisor.WaitForLog("Stand-in exits as asked", seconds(10))) << supervisor.Log();
  // A wrongful restart would show as a second start; none comes within the bound.
  EXPECT_FALSE(WaitUntil(
      [&] {
        return folder.Pids(0, "starts.log").size() > 1 ||
               supervisor.CountInLog("Starting server 0") > 1;
      },
      milliseconds(3000)));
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
  std::vector<std::string> overridden = {"MAX_CLIENTS_OVERRIDE=12"};
#ifdef _WIN32
  // On Windows an explicit environment also gets a temporary folder the instance may write.
  overridden.insert(overridden.end(), {"TEMP=", "TMP="});
  auto seen = InstanceEnvironment(folder.Read("servers/SERVER_00/env.txt"));
  for (auto& entry : seen) {
    if (entry.starts_with("TEMP=") || entry.starts_with("TMP=")) entry.erase(entry.find('=') + 1);
  }
  EXPECT_EQ(seen, overridden);
#else
  EXPECT_EQ(InstanceEnvironment(folder.Read("servers/SERVER_00/env.txt")), overridden);
#endif
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    auto env = InstanceEnvironment(folder.Read(folder.InstanceDir(i) / "env.txt"));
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
  // Each instance wrote its start into the folder it runs in (a relative name), and only there.
  for (int i : {0, 1}) {
    EXPECT_EQ(folder.Pids(i, "starts.log").size(), 1u) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "starts.log"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "servers" / "starts.log"));
  EXPECT_LT(supervisor.Log().find("Received OK health check for server: 0"),
            supervisor.Log().find("Starting server 1"));
}

// The first start serves for a while and crashes; every later start crashes at once.
WorkFolderOptions CrashLoop(const std::string& servers_yml) {
  WorkFolderOptions options;
  options.servers_yml = servers_yml;
  options.standin_json[0] =
      R"({"exit_after_ms": 2000, "exit_status": 1, "crash_on_restart": true})";
  return options;
}

// Where `needle` first appears in `log`, or npos.
size_t At(const std::string& log, const std::string& needle) { return log.find(needle); }

TEST(Supervision, CrashLoopWithoutPolicyRestartsAtOnce) {
  WorkFolder folder(CrashLoop("servers: 1\n"));
  SupervisorProcess supervisor(folder.path());

  ASSERT_TRUE(WaitUntil(
      [&] { return supervisor.CountInLog("Server: 0 crashed. Restarting...") >= 5; }, seconds(30)))
      << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("times in a row"), 0) << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("Failed to restart server"), 0) << supervisor.Log();
}

TEST(Supervision, CrashLoopWithBackoffWaitsLongerEachTimeUpToTheMaximum) {
  WorkFolder folder(CrashLoop("servers: 1\nrestart: {backoff: true, max_delay: 4s}\n"));
  SupervisorProcess supervisor(folder.path());

  const std::string last = "Server: 0 crashed 5 times in a row; next start in 4s";
  ASSERT_TRUE(supervisor.WaitForLog(last, seconds(60))) << supervisor.Log();
  std::string log = supervisor.Log();
  // The first restart is immediate: the first wait comes after the second crash.
  EXPECT_EQ(supervisor.CountInLog("crashed 1 times in a row"), 0) << log;
  const std::vector<std::string> waits = {"Server: 0 crashed 2 times in a row; next start in 1s",
                                          "Server: 0 crashed 3 times in a row; next start in 2s",
                                          "Server: 0 crashed 4 times in a row; next start in 4s",
                                          last};
  size_t previous = At(log, "Server: 0 crashed. Restarting...");
  ASSERT_NE(previous, std::string::npos) << log;
  for (const auto& wait : waits) {
    SCOPED_TRACE(wait);
    size_t here = At(log, wait);
    ASSERT_NE(here, std::string::npos) << log;
    EXPECT_GT(here, previous) << log;
    // Each wait is followed by a start of the instance.
    previous = here;
  }
  EXPECT_EQ(supervisor.CountInLog("Failed to restart server"), 0) << log;
  EXPECT_TRUE(supervisor.Running());
}

TEST(Supervision, InterruptDuringBackoffStopsAtOnce) {
  WorkFolder folder(CrashLoop("servers: 1\nrestart: {backoff: true, max_delay: 1h}\n"));
  SupervisorProcess supervisor(folder.path());

  ASSERT_TRUE(
      supervisor.WaitForLog("Server: 0 crashed 4 times in a row; next start in 4s", seconds(60)))
      << supervisor.Log();
  const size_t starts = folder.Pids(0, "starts.log").size();
  if (auto interrupted = supervisor.Interrupt(); !interrupted) {
    GTEST_SKIP() << "Ctrl+C is not supported here: " << interrupted.error().message();
  }
  EXPECT_EQ(supervisor.WaitExit(seconds(30)), 0) << supervisor.Log();
  std::string log = supervisor.Log();
  size_t interrupted = At(log, "^C detected, shutting down cleanly");
  ASSERT_NE(interrupted, std::string::npos) << log;
  // Nothing started after the interrupt, and nothing was there to stop.
  EXPECT_EQ(log.find("Starting server 0", interrupted), std::string::npos) << log;
  EXPECT_EQ(log.find("Could not stop server"), std::string::npos) << log;
  EXPECT_EQ(folder.Pids(0, "starts.log").size(), starts);
}

// Webhooks hear of the crash loop over HTTPS, while a second webhook that never answers holds
// up neither the first nor the restarts.
TEST(Supervision, CrashLoopIsNotifiedWithoutHoldingUpRestarts) {
  TempDir certs;
  auto cert = certs.path() / "cert.pem";
  auto key = certs.path() / "key.pem";
  ASSERT_TRUE(WriteSelfSignedCertificate(cert, key));
  WebhookReceiver receiver(WebhookReceiver::Answer::kOk,
                           ServerTlsContext(cert.string(), key.string()));
  WebhookReceiver hangs(WebhookReceiver::Answer::kNever);
  WorkFolder folder(
      CrashLoop("servers: 1\n"
                "notify:\n"
                "  - {url: \"http://127.0.0.1:" +
                std::to_string(hangs.Port()) +
                "/stuck\"}\n"
                "  - url: \"https://localhost:" +
                std::to_string(receiver.Port()) +
                "/hook\"\n"
                "    events: [crashed, crash_loop]\n"));
  SupervisorProcess supervisor(folder.path(), {"MSUP_TEST_WEBHOOK_CA_FILE=" + cert.string()});

  ASSERT_TRUE(receiver.WaitForRequests(2, seconds(60))) << supervisor.Log();
  std::set<std::string> events;
  for (const auto& body : receiver.Bodies()) {
    auto doc = nlohmann::json::parse(body);
    events.insert(doc["event"].get<std::string>());
    EXPECT_EQ(doc["server"], 0);
    // By its display name alone ("Server 1 crashed ..."), never with the number beside it.
    const std::string content = doc["content"];
    EXPECT_EQ(content.rfind("Server 1 ", 0), 0u) << content;
    EXPECT_EQ(content.find("Server 0"), std::string::npos) << content;
  }
  EXPECT_EQ(events, (std::set<std::string>{"crashed", "crash_loop"}));
  // The restarts went on at once meanwhile, the hanging webhook notwithstanding.
  ASSERT_TRUE(WaitUntil(
      [&] { return supervisor.CountInLog("Server: 0 crashed. Restarting...") >= 5; }, seconds(30)))
      << supervisor.Log();
  EXPECT_GE(hangs.Bodies().size(), 1u);
}

}  // namespace
}  // namespace msup::testing
