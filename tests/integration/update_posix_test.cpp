// Updates of the shared game-server files on the supervisor binary, with fake SteamCMDs on PATH
// (shell scripts: POSIX only): one that succeeds after a while, one that fails, one that hangs.
// The update waits until every instance is idle, stops them, runs SteamCMD with `validate`,
// renews each instance's copy of the shared files and starts every instance again; a failure
// or a timeout starts them on the files they had; Ctrl+C ends SteamCMD too.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/front_request.h"
#include "support/supervisor_process.h"
#include "support/webhook_receiver.h"

namespace msup::testing {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using std::chrono::seconds;

constexpr const char* kToken = "update-token";

// One request to the front, bounded; status 0 when nothing answered.
std::pair<int, nlohmann::json> Send(const WorkFolder& folder, http::verb method,
                                    const std::string& target) {
  try {
    auto response = FrontRequest(folder.HttpHostname(), method, target,
                                 {{"Authorization", std::string("Bearer ") + kToken}});
    return {response.result_int(), nlohmann::json::parse(response.body(), nullptr, false)};
  } catch (const std::exception&) {
    return {0, nullptr};
  }
}

nlohmann::json Status(const WorkFolder& folder) {
  return Send(folder, http::verb::get, "/multiserver/status.json").second;
}

std::string StateOf(const WorkFolder& folder, int number) {
  auto status = Status(folder);
  if (!status.is_object()) return "";
  return status["instances"][number]["state"].get<std::string>();
}

size_t Starts(const WorkFolder& folder, int number) {
  return folder.Pids(number, "starts.log").size();
}

void SetEvent(const WorkFolder& folder, int number, bool in_progress, int drivers) {
  folder.Write("servers/SERVER_0" + std::to_string(number) + "/event.json",
               nlohmann::json({{"in_progress", in_progress}, {"drivers", drivers}}).dump());
}

std::string LocalTimeIn(std::chrono::seconds ahead) {
  const std::time_t at = std::time(nullptr) + ahead.count();
  std::tm local{};
  localtime_r(&at, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// How the fake SteamCMD behaves.
enum class Fake { kSucceeds, kFails, kHangs };

// A work folder whose config.yml carries a Steam login, with a fake steamcmd.sh in bin/ that
// records its arguments, its pid and the login script it was given (permission bits and text),
// then, as `fake` says: waits a second, adds system/updated.txt to the folder it installs into
// and ends with 0; ends with 8 at once; or sleeps for good.
class UpdateFixture {
 public:
  UpdateFixture(Fake fake, const std::string& servers_yml, int servers = 2)
      : folder_(Options(servers_yml, servers)) {
    const fs::path bin = folder_.path() / "bin";
    const std::string out = folder_.path().string();
    std::string tail;
    switch (fake) {
      case Fake::kSucceeds:
        tail =
            "sleep 1\nmkdir -p \"$dir/system\" && echo new > \"$dir/system/updated.txt\"\n"
            "exit 0\n";
        break;
      case Fake::kFails:
        tail = "exit 8\n";
        break;
      case Fake::kHangs:
        tail = "sleep 600\n";
        break;
    }
    folder_.Write("bin/steamcmd.sh",
                  "#!/bin/sh\n"
                  "echo $$ > '" +
                      out +
                      "/steamcmd.pid'\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; case \"$a\" in\n"
                      "  '+runscript '*) s=${a#+runscript }; echo \"$s\" > '" +
                      out +
                      "/script.path';"
                      " { stat -c %a \"$s\"; cat \"$s\"; } > '" +
                      out +
                      "/script.txt';;\n"
                      "  '+force_install_dir '*) dir=${a#+force_install_dir };;\n"
                      "esac; done > '" +
                      out + "/args.txt'\n" + tail);
    ::chmod((bin / "steamcmd.sh").c_str(), 0755);
    const char* path = std::getenv("PATH");
    path_ = "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  const WorkFolder& folder() const { return folder_; }
  const std::string& path() const { return path_; }
  bool Exists(const std::string& relative) const { return fs::exists(folder_.path() / relative); }
  // The login script SteamCMD was given (gone once it has ended).
  fs::path ScriptPath() const {
    std::string text = folder_.Read("script.path");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  int SteamCMDPid() const {
    try {
      return std::stoi(folder_.Read("steamcmd.pid"));
    } catch (const std::exception&) {
      return 0;
    }
  }

 private:
  static WorkFolderOptions Options(const std::string& servers_yml, int servers) {
    WorkFolderOptions options;
    options.servers = servers;
    options.servers_yml = std::string("servers: ") + std::to_string(servers) +
                          "\nstatus: {token: \"" + kToken + "\"}\n" + servers_yml;
    return options;
  }

  WorkFolder folder_;
  std::string path_;
};

// config.yml with a Steam login, written over the default one.
void UseSteamLogin(const WorkFolder& folder) {
  std::string config = DefaultConfigYml(folder.HttpHostname());
  const std::string empty = "  username: \"\"\n  password: \"\"\n";
  config.replace(config.find(empty), empty.size(), "  username: racer\n  password: hunter2\n");
  folder.Write("config.yml", config);
}

// The update waits while a driver races; once the event ends the instances are stopped
// ("updating"), SteamCMD runs with validate (the password only in a script this user alone could
// read, removed afterwards), each instance gets the renewed `system`, and every instance runs
// again; the webhooks hear `updated`.
TEST(Update, WaitsForIdleThenUpdatesAndStartsEveryInstance) {
  WebhookReceiver receiver(WebhookReceiver::Answer::kOk);
  UpdateFixture fixture(Fake::kSucceeds,
                        "schedule: {idle_poll: 200ms}\nhealth: {interval: 300ms}\n"
                        "notify: [{url: \"http://127.0.0.1:" +
                            std::to_string(receiver.Port()) + "/hook\", events: [updated]}]\n");
  const WorkFolder& folder = fixture.folder();
  UseSteamLogin(folder);
  SetEvent(folder, 1, true, 2);
  SupervisorProcess supervisor(folder.path(), {fixture.path()});
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  auto [status, body] = Send(folder, http::verb::post, "/multiserver/update");
  ASSERT_EQ(status, 202) << body.dump();
  EXPECT_EQ(body["maintenance"]["update"]["what"], "waiting for every event to end");
  EXPECT_EQ(Send(folder, http::verb::post, "/multiserver/update").first, 409);  // one at a time
  EXPECT_FALSE(WaitUntil([&] { return fixture.Exists("args.txt"); }, seconds(2)));
  EXPECT_EQ(Starts(folder, 0), 1u);

  SetEvent(folder, 1, false, 0);
  EXPECT_TRUE(WaitUntil([&] { return StateOf(folder, 0) == "updating"; }, seconds(30)))
      << supervisor.Log();
  ASSERT_TRUE(supervisor.WaitForLog(
      "The game-server files were updated and the instances started again", seconds(60)))
      << supervisor.Log();
  EXPECT_EQ(Starts(folder, 0), 2u);
  EXPECT_EQ(Starts(folder, 1), 2u);
  EXPECT_TRUE(WaitUntil([&] { return StateOf(folder, 1) == "healthy"; }, seconds(30)));

  const std::string script = fixture.ScriptPath().string();
  EXPECT_EQ(folder.Read("args.txt"),
            "+@sSteamCmdForcePlatformType windows\n+runscript " + script + "\n+force_install_dir " +
                (folder.path() / "assetto").string() + "\n+app_update 302550 validate\n+quit\n");
  EXPECT_EQ(folder.Read("script.txt"), "600\nlogin racer hunter2\n");
  EXPECT_FALSE(fs::exists(script));
  EXPECT_EQ(supervisor.CountInLog("hunter2"), 0);
  // What provisioning copies from the shared folder is renewed in each instance.
  EXPECT_TRUE(fixture.Exists("servers/SERVER_00/assetto/system/updated.txt"));
  EXPECT_TRUE(fixture.Exists("servers/SERVER_01/assetto/system/updated.txt"));
  auto after = Status(folder);
  EXPECT_EQ(after["maintenance"]["last_update"]["result"], "updated");
  EXPECT_TRUE(after["maintenance"]["update"].is_null());
  ASSERT_TRUE(receiver.WaitForRequests(1, seconds(30)));
  auto note = nlohmann::json::parse(receiver.Bodies()[0]);
  EXPECT_EQ(note["event"], "updated");
  EXPECT_TRUE(note["server"].is_null());
}

// A scheduled update whose SteamCMD fails: logged with its exit status, the instances start
// again on the files they had (nothing is renewed), and the webhooks hear update_failed.
TEST(Update, FailedSteamCMDStartsTheInstancesOnTheirOldFiles) {
  WebhookReceiver receiver(WebhookReceiver::Answer::kOk);
  UpdateFixture fixture(Fake::kFails, "schedule: {update: [\"" + LocalTimeIn(seconds(8)) +
                                          "\", \"" + LocalTimeIn(seconds(30)) +
                                          "\"], idle_poll: 200ms}\n"
                                          "notify: [{url: \"http://127.0.0.1:" +
                                          std::to_string(receiver.Port()) +
                                          "/hook\", events: [update_failed]}]\n");
  const WorkFolder& folder = fixture.folder();
  SupervisorProcess supervisor(folder.path(), {fixture.path()});
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  EXPECT_FALSE(Status(folder)["maintenance"]["next_update"].is_null());

  ASSERT_TRUE(supervisor.WaitForLog(
      "Could not update the game-server files; starting the instances on the files they had "
      "error=\"SteamCMD: exit status 8\"",
      seconds(90)))
      << supervisor.Log();
  EXPECT_TRUE(
      WaitUntil([&] { return Starts(folder, 0) == 2 && Starts(folder, 1) == 2; }, seconds(30)))
      << supervisor.Log();
  EXPECT_FALSE(fixture.Exists("servers/SERVER_00/assetto/system/updated.txt"));
  ASSERT_TRUE(receiver.WaitForRequests(1, seconds(30)));
  auto note = nlohmann::json::parse(receiver.Bodies()[0]);
  EXPECT_EQ(note["event"], "update_failed");
  EXPECT_EQ(note["error"], "SteamCMD: exit status 8");
  EXPECT_EQ(Status(folder)["maintenance"]["last_update"]["result"],
            "failed: SteamCMD: exit status 8");
}

// A SteamCMD that never ends is ended at schedule.update_timeout, whatever it started, and its
// login script is removed; the instances start again.
TEST(Update, HungSteamCMDIsEndedAtTheTimeout) {
  UpdateFixture fixture(Fake::kHangs, "schedule: {update_timeout: 2s}\n", 1);
  const WorkFolder& folder = fixture.folder();
  SupervisorProcess supervisor(folder.path(), {fixture.path()});
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  EXPECT_EQ(Send(folder, http::verb::post, "/multiserver/update").first, 202);
  ASSERT_TRUE(supervisor.WaitForLog("error=\"SteamCMD did not finish within 2s\"", seconds(60)))
      << supervisor.Log();
  ASSERT_NE(fixture.SteamCMDPid(), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(fixture.SteamCMDPid()); }, seconds(10)));
  EXPECT_FALSE(fs::exists(fixture.ScriptPath()));
  EXPECT_TRUE(WaitUntil([&] { return Starts(folder, 0) == 2; }, seconds(30))) << supervisor.Log();
}

// Ctrl+C while SteamCMD runs ends it, and the supervisor ends cleanly with status 0.
TEST(Update, CtrlCDuringAnUpdateEndsSteamCMD) {
  UpdateFixture fixture(Fake::kHangs, "", 1);
  const WorkFolder& folder = fixture.folder();
  SupervisorProcess supervisor(folder.path(), {fixture.path()});
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  EXPECT_EQ(Send(folder, http::verb::post, "/multiserver/update").first, 202);
  ASSERT_TRUE(WaitUntil([&] { return fixture.Exists("script.txt"); }, seconds(30)))
      << supervisor.Log();
  const int steamcmd = fixture.SteamCMDPid();
  ASSERT_NE(steamcmd, 0);
  ASSERT_TRUE(supervisor.Interrupt());
  EXPECT_EQ(supervisor.WaitExit(seconds(30)), 0) << supervisor.Log();
  EXPECT_FALSE(ProcessAlive(steamcmd));
  EXPECT_FALSE(fs::exists(fixture.ScriptPath()));
}

// Without SteamCMD on PATH an update is refused at once, and no instance is stopped.
TEST(Update, WithoutSteamCMDNothingIsStopped) {
  UpdateFixture fixture(Fake::kSucceeds, "", 1);
  const WorkFolder& folder = fixture.folder();
  SupervisorProcess supervisor(folder.path(), {"PATH=/nonexistent"});
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  auto [status, body] = Send(folder, http::verb::post, "/multiserver/update");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["error"], "rdsk: steamcmd was not found in $PATH");
  EXPECT_TRUE(supervisor.WaitForLog("Could not update the game-server files", seconds(5)));
  EXPECT_FALSE(WaitUntil([&] { return Starts(folder, 0) > 1; }, seconds(1)));
}

}  // namespace
}  // namespace msup::testing
