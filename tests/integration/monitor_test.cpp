// The supervisor binary with its health monitor on: a hung instance restarted and shown healthy
// again without any page being loaded, and pages whose switcher marks a stopped instance
// "Unreachable" instead of losing the switcher.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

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

// GET `target` from the front, bounded; status 0 when nothing answered.
http::response<http::string_body> Get(const WorkFolder& folder, const std::string& target) {
  http::response<http::string_body> response;
  try {
    response = FrontRequest(folder.HttpHostname(), http::verb::get, target);
  } catch (const std::exception&) {
    response.result(0);
  }
  return response;
}

// Instance `number` as status.json shows it; null when the front did not answer.
nlohmann::json Instance(const WorkFolder& folder, int number) {
  auto response = Get(folder, "/multiserver/status.json");
  if (response.result_int() != 200) return nullptr;
  auto status = nlohmann::json::parse(response.body(), nullptr, false);
  if (status.is_discarded()) return nullptr;
  return status["instances"][number];
}

// A hung instance (it stops answering, its interrupt included) is restarted once its polls have
// gone unanswered `restart_after` times in a row, said so in the log and to the webhooks, and
// status.json shows the new process healthy: no page is loaded, only the status paths are read,
// which poll nothing. The other instance is left alone.
TEST(Monitor, HungInstanceIsRestartedAndHealthyAgainWithoutAnyPage) {
  WebhookReceiver receiver(WebhookReceiver::Answer::kOk);
  WorkFolderOptions options;
  options.servers_yml =
      "servers: 2\n"
      "health: {interval: 500ms, restart_after: 2}\n"
      "notify: [{url: \"http://127.0.0.1:" +
      std::to_string(receiver.Port()) + "/hook\", events: [hung]}]\n";
  // Answers for a while (start-up passes), then hangs, on every start.
  options.standin_json[1] = R"({"hang_after_ms": 4000})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  const std::string restarting = "Server: 1 did not answer 2 health checks in a row; restarting";
  ASSERT_TRUE(supervisor.WaitForLog(restarting, seconds(60))) << supervisor.Log();
  const int hung = folder.Pids(1, "starts.log").front();
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto instance = Instance(folder, 1);
        return instance.is_object() && instance["state"] == "healthy" &&
               instance["restarts"] == 1 && instance["pid"] != hung;
      },
      seconds(40)))
      << Instance(folder, 1).dump() << "\n"
      << supervisor.Log();
  EXPECT_FALSE(ProcessAlive(hung));
  EXPECT_EQ(supervisor.CountInLog("crashed"), 0) << supervisor.Log();
  auto other = Instance(folder, 0);
  EXPECT_EQ(other["state"], "healthy") << other.dump();
  EXPECT_EQ(other["restarts"], 0) << other.dump();
  EXPECT_EQ(folder.Pids(0, "starts.log").size(), 1u);

  ASSERT_TRUE(receiver.WaitForRequests(1, seconds(20))) << supervisor.Log();
  auto note = nlohmann::json::parse(receiver.Bodies()[0]);
  EXPECT_EQ(note["event"], "hung");
  EXPECT_EQ(note["server"], 1);
  EXPECT_EQ(note["error"], "did not answer 2 health checks in a row");
}

// The number of switcher entries on `page`.
size_t Entries(const std::string& page) {
  size_t count = 0;
  for (size_t at = page.find("/set-server?server="); at != std::string::npos;
       at = page.find("/set-server?server=", at + 1)) {
    ++count;
  }
  return count;
}

// With the monitor on, a page keeps its switcher while an instance is down: the instance that
// ended stays in the menu, "Unreachable" in "text-danger", under its name.
TEST(Monitor, SwitcherMarksAStoppedInstanceUnreachable) {
  WorkFolderOptions options;
  options.servers_yml = "servers: 2\nhealth: {interval: 300ms}\n";
  // Ends cleanly a while after start-up: it stays down.
  options.standin_json[1] = R"({"exit_after_ms": 3000, "exit_status": 0})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto instance = Instance(folder, 1);
        return instance.is_object() && instance["state"] == "stopped" &&
               instance["last_health_poll"].is_object() &&
               instance["last_health_poll"]["answered"] == false;
      },
      seconds(30)))
      << Instance(folder, 1).dump() << "\n"
      << supervisor.Log();

  auto page = Get(folder, "/?server=0");
  ASSERT_EQ(page.result_int(), 200) << supervisor.Log();
  const std::string& html = page.body();
  ASSERT_EQ(Entries(html), 2u) << html;
  const size_t second = html.find("/set-server?server=1");
  const std::string entry = html.substr(second, html.find("</a>", second) - second);
  EXPECT_NE(entry.find(R"(<div class="name">Server 2</div>)"), std::string::npos) << entry;
  EXPECT_NE(entry.find(R"(<div class="status text-danger">Unreachable</div>)"), std::string::npos)
      << entry;
  EXPECT_NE(entry.find(R"(fa-server text-danger)"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("players online"), std::string::npos) << entry;
  // The instance that runs is shown from its health check as always.
  const size_t first = html.find("/set-server?server=0");
  const std::string running = html.substr(first, second - first);
  EXPECT_NE(running.find(R"(<div class="status text-danger">Server Offline</div>)"),
            std::string::npos)
      << running;
  EXPECT_EQ(supervisor.CountInLog("could not build server switching template"), 0)
      << supervisor.Log();
}

}  // namespace
}  // namespace msup::testing
