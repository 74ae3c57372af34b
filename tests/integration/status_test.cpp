// The status paths of the supervisor binary: answered by the front itself to the clients the
// access rules admit, and to nobody else; the state they show follows the instances.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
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

using Response = http::response<http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// GET `target` from the front at `hostname` ("127.0.0.1:port") with `headers`, bounded.
Response Get(const std::string& hostname, const std::string& target, const Headers& headers = {}) {
  return FrontRequest(hostname, http::verb::get, target, headers);
}

nlohmann::json StatusJson(const WorkFolder& folder) {
  auto response = Get(folder.HttpHostname(), "/multiserver/status.json");
  EXPECT_EQ(response.result_int(), 200);
  return nlohmann::json::parse(response.body());
}

TEST(Status, LoopbackClientsReadAllThreePaths) {
  WorkFolder folder({.servers = 2});
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  auto status = StatusJson(folder);
  ASSERT_EQ(status["instances"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& instance = status["instances"][i];
    EXPECT_EQ(instance["number"], i);
    EXPECT_EQ(instance["state"], "healthy");  // start-up's poll answered OK
    EXPECT_EQ(instance["name"], "Server " + std::to_string(i + 1));
    EXPECT_TRUE(instance["pid"].is_number_integer());
    EXPECT_EQ(instance["restarts"], 0);
    EXPECT_EQ(instance["last_health_poll"]["ok"], true);
    EXPECT_TRUE(instance["address"].get<std::string>().starts_with("http://127.0.0.1:"));
  }

  auto metrics = Get(folder.HttpHostname(), "/multiserver/metrics");
  EXPECT_EQ(metrics.result_int(), 200);
  EXPECT_EQ(metrics[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body().find("multiserver_instance_state{instance=\"1\",state=\"healthy\"} 1"),
            std::string::npos);
  // The status.json request above was served and counted.
  EXPECT_EQ(metrics.body().find("multiserver_front_requests_total{class=\"2xx\"} 0\n"),
            std::string::npos);

  auto page = Get(folder.HttpHostname(), "/multiserver/");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  EXPECT_NE(page["Content-Security-Policy"].find("script-src 'sha256-"), std::string::npos);
  EXPECT_NE(page.body().find("Server 2"), std::string::npos);

  // Below the prefix, nothing else is the instance's.
  EXPECT_EQ(Get(folder.HttpHostname(), "/multiserver/other").result_int(), 404);
}

TEST(Status, ShowsACrashedInstanceRestarting) {
  // The stand-in fails 3 s after each start.
  WorkFolder folder(
      {.servers = 1, .standin_json = {{0, R"({"exit_after_ms": 3000, "exit_status": 3})"}}});
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  int pid = StatusJson(folder)["instances"][0]["pid"];
  nlohmann::json instance;
  ASSERT_TRUE(WaitUntil(
      [&] {
        instance = StatusJson(folder)["instances"][0];
        return instance["restarts"] == 1 && instance["pid"].is_number_integer();
      },
      std::chrono::seconds(20)))
      << instance.dump();
  EXPECT_NE(instance["pid"], pid);
  EXPECT_EQ(instance["state"], "restarting");  // no OK poll since the new start
  EXPECT_EQ(instance["last_exit"]["status"], "exit status 3");
}

// servers.yml shuts loopback out: the paths are then the instance's, whose answer is its 404,
// whatever a forwarding header claims; the token admits the same client.
TEST(Status, AllowListAndToken) {
  WorkFolderOptions options;
  options.servers_yml = "servers: 1\nstatus:\n  allow: [\"192.0.2.0/24\"]\n  token: \"t0ken\"\n";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  for (const char* path : {"/multiserver/", "/multiserver/status.json", "/multiserver/metrics"}) {
    SCOPED_TRACE(path);
    for (const Headers& headers :
         {Headers{}, Headers{{"X-Forwarded-For", "192.0.2.1"}}, Headers{{"X-Real-IP", "192.0.2.1"}},
          Headers{{"True-Client-IP", "192.0.2.1"}}, Headers{{"Authorization", "Bearer t0ke"}},
          Headers{{"Authorization", "Basic t0ken"}}}) {
      auto refused = Get(folder.HttpHostname(), path, headers);
      EXPECT_EQ(refused.result_int(), 404);
      EXPECT_EQ(refused.body(), "404 page not found\n");  // the stand-in's own
      EXPECT_EQ(refused.body().find("multiserver_"), std::string::npos);
    }
    auto admitted = Get(folder.HttpHostname(), path, {{"Authorization", "Bearer t0ken"}});
    EXPECT_EQ(admitted.result_int(), 200);
  }
}

}  // namespace
}  // namespace msup::testing
