// The status token's actions on the supervisor binary: only a request with the token acts; a
// stop holds an instance until a start; a restart or a stop may wait until the instance's event
// has ended (bounded by schedule.max_wait); scheduled restarts take the instances one at a time,
// each once it is idle.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/front_request.h"
#include "support/supervisor_process.h"
#include "support/webhook_receiver.h"

namespace msup::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using std::chrono::seconds;

constexpr const char* kToken = "a-token-for-the-tests";
const std::string kBearer = std::string("Bearer ") + kToken;

struct Answer {
  int status = 0;  // 0: nothing answered
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request to the front, bounded; `authorization` is sent when not empty.
Answer Send(const WorkFolder& folder, http::verb method, const std::string& target,
            const std::string& authorization = "") {
  Answer answer;
  try {
    FrontHeaders headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    auto response = FrontRequest(folder.HttpHostname(), method, target, headers);
    answer.status = response.result_int();
    answer.body = response.body();
  } catch (const std::exception&) {
    answer.status = 0;
  }
  return answer;
}

Answer Post(const WorkFolder& folder, const std::string& target) {
  return Send(folder, http::verb::post, target, kBearer);
}

// Instance `number` as status.json shows it; null when the front did not answer.
nlohmann::json Instance(const WorkFolder& folder, int number) {
  auto status = Send(folder, http::verb::get, "/multiserver/status.json").Json();
  if (!status.is_object()) return nullptr;
  return status["instances"][number];
}

std::string StateOf(const WorkFolder& folder, int number) {
  auto instance = Instance(folder, number);
  return instance.is_object() ? instance["state"].get<std::string>() : "";
}

size_t Starts(const WorkFolder& folder, int number) {
  return folder.Pids(number, "starts.log").size();
}

std::string WithToken(const std::string& rest) {
  return std::string("status: {token: \"") + kToken + "\"}\n" + rest;
}

// The event state a stand-in reports from now on (its event.json).
void SetEvent(const WorkFolder& folder, int number, bool in_progress, int drivers) {
  folder.Write("servers/SERVER_0" + std::to_string(number) + "/event.json",
               nlohmann::json({{"in_progress", in_progress}, {"drivers", drivers}}).dump());
}

// Without the token nothing acts, whatever the client's address (loopback may read the status
// paths, but that is not enough for an action), and the paths answer as any unknown status path
// does; with it, a restart is carried out, logged with the client's address, and answered with
// the instance's status.
TEST(Control, ActionsNeedTheStatusToken) {
  WorkFolderOptions options;
  options.servers_yml = "servers: 1\n" + WithToken("");
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  const struct {
    const char* name;
    http::verb method;
    const char* target;
    std::string authorization;
    int status;
  } refused[] = {
      {"NoToken", http::verb::post, "/multiserver/servers/0/restart", "", 404},
      {"WrongToken", http::verb::post, "/multiserver/servers/0/restart", "Bearer nope", 404},
      {"TokenNotAsBearer", http::verb::post, "/multiserver/servers/0/restart",
       std::string("Basic ") + kToken, 404},
      {"GetWithToken", http::verb::get, "/multiserver/servers/0/restart", kBearer, 404},
      {"UnknownAction", http::verb::post, "/multiserver/servers/0/reboot", kBearer, 404},
      {"NoSuchInstance", http::verb::post, "/multiserver/servers/1/restart", kBearer, 404},
      {"LeadingZero", http::verb::post, "/multiserver/servers/00/restart", kBearer, 404},
      {"UnknownWait", http::verb::post, "/multiserver/servers/0/restart?wait=soon", kBearer, 400},
      {"StartWaitsForNothing", http::verb::post, "/multiserver/servers/0/start?wait=idle", kBearer,
       400},
      {"StartWhileRunning", http::verb::post, "/multiserver/servers/0/start", kBearer, 409},
      {"ReloadWithoutTls", http::verb::post, "/multiserver/reload", kBearer, 409},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(folder, c.method, c.target, c.authorization).status, c.status);
  }
  EXPECT_EQ(Starts(folder, 0), 1u);

  auto restarted = Post(folder, "/multiserver/servers/0/restart");
  EXPECT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_EQ(restarted.Json()["number"], 0);
  EXPECT_TRUE(restarted.Json()["waiting"].is_null());
  EXPECT_TRUE(WaitUntil([&] { return Starts(folder, 0) == 2; }, seconds(30))) << supervisor.Log();
  EXPECT_TRUE(supervisor.WaitForLog(
      "Control action action=restart server=0 outcome=done client=127.0.0.1:", seconds(5)))
      << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("crashed. Restarting"), 0) << supervisor.Log();
}

// A stop holds the instance: an instance that ends with an error when interrupted is not started
// again by the restart policy, is shown "stopped (by request)", cannot be restarted, and runs
// again after a start.
TEST(Control, StopIsKeptUntilAStart) {
  WorkFolderOptions options;
  options.servers_yml = "servers: 1\nhealth: {interval: 300ms}\n" + WithToken("");
  options.standin_json[0] = R"({"interrupt_exit_status": 1})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  EXPECT_EQ(Post(folder, "/multiserver/servers/0/stop").status, 200);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(folder, 0) == "stopped (by request)"; }, seconds(30)))
      << supervisor.Log();
  EXPECT_FALSE(WaitUntil([&] { return Starts(folder, 0) > 1; }, seconds(2)));
  EXPECT_NE(Send(folder, http::verb::get, "/multiserver/").body.find("stopped (by request)"),
            std::string::npos);
  auto restart = Post(folder, "/multiserver/servers/0/restart");
  EXPECT_EQ(restart.status, 409);
  EXPECT_FALSE(restart.Json()["error"].get<std::string>().empty());

  EXPECT_EQ(Post(folder, "/multiserver/servers/0/start").status, 200);
  EXPECT_TRUE(WaitUntil([&] { return StateOf(folder, 0) == "healthy"; }, seconds(30)))
      << supervisor.Log();
  EXPECT_EQ(Starts(folder, 0), 2u);
  EXPECT_EQ(Post(folder, "/multiserver/servers/0/start").status, 409);  // it runs
  EXPECT_EQ(supervisor.CountInLog("crashed. Restarting"), 0) << supervisor.Log();
}

// A restart with ?wait=idle waits while a driver races (said on the status page and in
// status.json) and is carried out once the event ends; an event that nobody drives in is idle.
TEST(Control, RestartWaitsForTheEventToEnd) {
  WorkFolderOptions options;
  options.servers = 2;
  options.servers_yml = "servers: 2\nschedule: {idle_poll: 200ms}\n" + WithToken("");
  WorkFolder folder(options);
  SetEvent(folder, 0, true, 3);
  SetEvent(folder, 1, true, 0);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  auto waiting = Post(folder, "/multiserver/servers/0/restart?wait=idle");
  ASSERT_EQ(waiting.status, 202) << waiting.body;
  EXPECT_EQ(waiting.Json()["waiting"]["what"], "waiting for the event to end, then restart");
  EXPECT_EQ(Post(folder, "/multiserver/servers/1/stop?wait=idle").status, 202);
  EXPECT_TRUE(WaitUntil([&] { return StateOf(folder, 1) == "stopped (by request)"; }, seconds(30)))
      << supervisor.Log();

  EXPECT_NE(
      Send(folder, http::verb::get, "/multiserver/").body.find("waiting for the event to end"),
      std::string::npos);
  EXPECT_FALSE(WaitUntil([&] { return Starts(folder, 0) > 1; }, seconds(2)));
  EXPECT_TRUE(supervisor.WaitForLog("Server 0: waiting for the event to end before the restart",
                                    seconds(5)));

  SetEvent(folder, 0, false, 0);
  EXPECT_TRUE(WaitUntil([&] { return Starts(folder, 0) == 2; }, seconds(30))) << supervisor.Log();
  EXPECT_TRUE(supervisor.WaitForLog("Server 0 is idle; restarting it as requested", seconds(5)));
  EXPECT_TRUE(Instance(folder, 0)["waiting"].is_null());
}

// The wait has its bound: past schedule.max_wait the action is carried out anyway, with a
// warning.
TEST(Control, WaitEndsAtMaxWaitWithAWarning) {
  WorkFolderOptions options;
  options.servers_yml = "servers: 1\nschedule: {idle_poll: 200ms, max_wait: 1s}\n" + WithToken("");
  WorkFolder folder(options);
  SetEvent(folder, 0, true, 2);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  EXPECT_EQ(Post(folder, "/multiserver/servers/0/restart?wait=idle").status, 202);
  EXPECT_TRUE(supervisor.WaitForLog(
      "WARN Server 0: the event did not end within 1s; restarting it anyway", seconds(30)))
      << supervisor.Log();
  EXPECT_TRUE(WaitUntil([&] { return Starts(folder, 0) == 2; }, seconds(30))) << supervisor.Log();
}

// "HH:MM:SS" of the local time `ahead` from now.
std::string LocalTimeIn(std::chrono::seconds ahead) {
  const std::time_t at = std::time(nullptr) + ahead.count();
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &at);
#else
  localtime_r(&at, &local);
#endif
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// At the scheduled time each running instance is restarted in turn, once it is idle: the first
// at once, the second (whose driver races) once its event has ended; each is told to the
// webhooks as scheduled_restart.
TEST(Schedule, RestartsTheInstancesOneAtATimeEachOnceIdle) {
  WebhookReceiver receiver(WebhookReceiver::Answer::kOk);
  WorkFolderOptions options;
  options.servers = 2;
  // Several times a few seconds apart, so that a slow start-up still finds one ahead of it.
  options.servers_yml = "servers: 2\nschedule: {restart: [\"" + LocalTimeIn(seconds(8)) + "\", \"" +
                        LocalTimeIn(seconds(25)) + "\", \"" + LocalTimeIn(seconds(50)) +
                        "\"], idle_poll: 200ms}\n"
                        "notify: [{url: \"http://127.0.0.1:" +
                        std::to_string(receiver.Port()) +
                        "/hook\", events: [scheduled_restart]}]\n";
  WorkFolder folder(options);
  SetEvent(folder, 1, true, 4);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  auto status = Send(folder, http::verb::get, "/multiserver/status.json").Json();
  EXPECT_FALSE(status["maintenance"]["next_restart"].is_null()) << status.dump();

  ASSERT_TRUE(supervisor.WaitForLog("Scheduled restart of server 0", seconds(90)))
      << supervisor.Log();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto waiting = Instance(folder, 1)["waiting"];
        return waiting.is_object() && waiting["what"].get<std::string>().find(
                                          "then the scheduled restart at") != std::string::npos;
      },
      seconds(30)))
      << supervisor.Log();
  EXPECT_EQ(Starts(folder, 1), 1u);
  SetEvent(folder, 1, false, 0);
  ASSERT_TRUE(supervisor.WaitForLog("Scheduled restart of server 1", seconds(30)))
      << supervisor.Log();
  EXPECT_TRUE(WaitUntil([&] { return Starts(folder, 1) >= 2; }, seconds(30)));
  const std::string log = supervisor.Log();
  EXPECT_LT(log.find("Scheduled restart of server 0"), log.find("Scheduled restart of server 1"));

  ASSERT_TRUE(receiver.WaitForRequests(2, seconds(30)));
  auto first = nlohmann::json::parse(receiver.Bodies()[0]);
  auto second = nlohmann::json::parse(receiver.Bodies()[1]);
  EXPECT_EQ(first["event"], "scheduled_restart");
  EXPECT_EQ(first["server"], 0);
  EXPECT_EQ(second["server"], 1);
}

}  // namespace
}  // namespace msup::testing
