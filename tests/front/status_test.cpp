// The status documents and who may read them: network matching, the token, and rendering with
// hostile values from instances.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "front/status/access.h"
#include "front/status/front_metrics.h"
#include "front/status/status_render.h"

namespace msup::front {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Networks, MatchAddressesByPrefix) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "127.255.255.254", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // IPv4-mapped on an IPv6 socket
      {"127.0.0.0/8", "::1", false},
      {"::1/128", "::1", true},
      {"::1", "::2", false},               // a bare address is a network of one
      {"10.1.2.3/8", "10.200.0.1", true},  // bits past the prefix do not count
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 network holds no IPv6 address
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"127.0.0.0/8", "localhost", false},
      {"127.0.0.0/8", "", false},
      {"127.0.0.0/8", "127.0.0.1 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " / " + c.address);
    auto network = ParseNetwork(c.network);
    ASSERT_TRUE(network) << network.error().message();
    EXPECT_EQ(Contains(*network, c.address), c.inside);
  }
}

TEST(Networks, RefuseTextThatIsNoNetwork) {
  for (const char* text :
       {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8/8", "10.0.0/8",
        "example.org/8", "10.0.0.0/ 8", "10.0.0.0/0008", "fe80::1%eth0/64", "10.0.0.0/8x"}) {
    SCOPED_TRACE(text);
    auto network = ParseNetwork(text);
    ASSERT_FALSE(network);
    EXPECT_NE(network.error().message().find("invalid network"), std::string::npos);
  }
}

TEST(StatusAccess, AdmitsByConnectionAddressOrToken) {
  StatusAccess loopback;
  EXPECT_TRUE(loopback.Admits("127.0.0.1:5000", ""));
  EXPECT_TRUE(loopback.Admits("[::1]:5000", ""));
  EXPECT_TRUE(loopback.Admits("[::ffff:127.0.0.1]:5000", ""));
  EXPECT_FALSE(loopback.Admits("192.0.2.7:5000", ""));
  EXPECT_FALSE(loopback.Admits("192.0.2.7:5000", "Bearer "));  // no token configured
  EXPECT_FALSE(loopback.Admits("garbage", ""));

  StatusAccess token({*ParseNetwork("10.0.0.0/8")}, "s3cret");
  EXPECT_FALSE(token.Admits("127.0.0.1:5000", ""));  // the list replaces loopback
  EXPECT_TRUE(token.Admits("10.2.3.4:80", ""));
  EXPECT_TRUE(token.Admits("192.0.2.7:5000", "Bearer s3cret"));
  EXPECT_TRUE(token.Admits("192.0.2.7:5000", "bearer s3cret"));
  for (const char* wrong : {"", "Bearer", "Bearer ", "Bearer s3cre", "Bearer s3cret2",
                            "Basic s3cret", "s3cret", "Bearers3cret"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(token.Admits("192.0.2.7:5000", wrong));
  }
  StatusAccess nobody({}, "");
  EXPECT_FALSE(nobody.Admits("127.0.0.1:1", "Bearer "));
}

core::InstanceStatus Healthy(int64_t number, core::WallClock::time_point now) {
  core::InstanceStatus s;
  s.number = number;
  s.address = "http://127.0.0.1:" + std::to_string(9000 + number);
  s.game_ports = {9601 + number, 9701 + number, 9801 + number};
  s.state = core::InstanceState::kHealthy;
  s.pid = 4000 + static_cast<int>(number);
  s.started_at = now - seconds(3725);
  core::HealthPollRecord poll;
  poll.at = now - seconds(2);
  poll.latency = milliseconds(3);
  poll.answered = poll.ok = true;
  s.last_poll = poll;
  return s;
}

// A name, an exit text and an error chosen to break out of every context they land in.
const std::string kHostile = "</script><script>alert(1)</script>\"'&<b>x\\\n}";

StatusView HostileView() {
  StatusView view;
  view.now = core::WallClock::now();
  core::InstanceStatus crashed = Healthy(1, view.now);
  crashed.state = core::InstanceState::kFailed;
  crashed.pid = 0;
  crashed.last_exit = kHostile;
  crashed.last_exit_at = view.now - seconds(5);
  crashed.failure = kHostile;
  crashed.last_poll->answered = false;
  crashed.last_poll->error = kHostile;
  crashed.failed_polls = 3;
  view.instances = {{Healthy(0, view.now), kHostile}, {crashed, "plain"}};
  return view;
}

TEST(StatusRender, PageEscapesEveryValueAndCarriesOnlyItsOwnScript) {
  std::string page = RenderStatusPage(HostileView());
  EXPECT_EQ(page.find(kHostile), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&amp;"),
            std::string::npos);
  // Exactly one script element: the page's own, whose hash the policy names.
  size_t first = page.find("<script>");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(page.find("<script", first + 1), std::string::npos);
  const std::string& policy = StatusPagePolicy();
  EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  // A row per instance with the state's class, and the states' texts.
  EXPECT_NE(page.find(R"(<tr data-instance="0" data-state="healthy">)"), std::string::npos);
  EXPECT_NE(page.find(R"(class="state state-failed")"), std::string::npos);
  EXPECT_NE(page.find("1h 02m"), std::string::npos);                         // the uptime
  EXPECT_NE(page.find("TCP 9701, UDP 9601, HTTP 9801"), std::string::npos);  // the game ports
  EXPECT_NE(page.find(" ago (3 in a row)"), std::string::npos);  // unanswered polls in a row
  EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
  EXPECT_EQ(page.find("http://"), page.find("http://127.0.0.1:9000"));  // no external asset
}

TEST(StatusRender, JsonCarriesTheValuesAsTheyAre) {
  StatusView view = HostileView();
  view.instances[0].status.restarts = 4;
  auto json = nlohmann::json::parse(RenderStatusJson(view));
  ASSERT_EQ(json["instances"].size(), 2u);
  const auto& first = json["instances"][0];
  EXPECT_EQ(first["name"], kHostile);
  EXPECT_EQ(first["state"], "healthy");
  EXPECT_EQ(first["pid"], 4000);
  EXPECT_EQ(first["restarts"], 4);
  EXPECT_EQ(first["uptime_seconds"], 3725);
  EXPECT_EQ(first["last_health_poll"]["ok"], true);
  EXPECT_EQ(first["game_ports"], nlohmann::json({{"udp", 9601}, {"tcp", 9701}, {"http", 9801}}));
  const auto& second = json["instances"][1];
  EXPECT_EQ(second["state"], "failed");
  EXPECT_TRUE(second["pid"].is_null());
  EXPECT_EQ(second["last_exit"]["status"], kHostile);
  EXPECT_EQ(second["failure"], kHostile);
  EXPECT_EQ(second["last_health_poll"]["answered"], false);
  EXPECT_EQ(second["failed_health_polls"], 3);
  EXPECT_EQ(first["failed_health_polls"], 0);

  view.instances[0].name = std::string("bad \xff utf-8");  // from an instance: never fails
  EXPECT_NO_THROW(nlohmann::json::parse(RenderStatusJson(view)));
}

// The long tasks: an instance's action that waits, the update under way, the next scheduled
// times and the certificate, in the page (escaped) and in the JSON; an action's answer is the
// instance's object, with the refusal's error.
TEST(StatusRender, LongTasksAndTheCertificateAreShown) {
  StatusView view = HostileView();
  const auto now = view.now;
  view.instances[1].status.state = core::InstanceState::kStoppedByRequest;
  view.instances[0].waiting = core::TaskStatus{"waiting for the event to end, then restart",
                                               now - seconds(5), now + std::chrono::hours(2)};
  view.maintenance.update = core::TaskStatus{"running SteamCMD", now, now + seconds(1800)};
  view.maintenance.next_restart = now + std::chrono::hours(3);
  view.maintenance.last_update = "failed: " + kHostile;
  view.tls = CertificateStatus{"/CN=localhost", "02", now + std::chrono::hours(24), now, ""};

  std::string page = RenderStatusPage(view);
  EXPECT_EQ(page.find(kHostile), std::string::npos);
  EXPECT_NE(page.find("healthy; waiting for the event to end, then restart since "),
            std::string::npos);
  EXPECT_NE(page.find("<li>Update: running SteamCMD since "), std::string::npos);
  EXPECT_NE(page.find("<li>Next scheduled restart: "), std::string::npos);
  EXPECT_NE(page.find("<li>Certificate: /CN=localhost, serial 02, valid until "),
            std::string::npos);
  EXPECT_NE(page.find(R"(class="state state-stopped-by-request")"), std::string::npos);
  EXPECT_NE(page.find(R"(<input id="token" type="password")"), std::string::npos);

  auto json = nlohmann::json::parse(RenderStatusJson(view));
  EXPECT_EQ(json["instances"][0]["waiting"]["what"], "waiting for the event to end, then restart");
  EXPECT_FALSE(json["instances"][0]["waiting"]["until"].is_null());
  EXPECT_TRUE(json["instances"][1]["waiting"].is_null());
  EXPECT_EQ(json["instances"][1]["state"], "stopped (by request)");
  EXPECT_EQ(json["maintenance"]["update"]["what"], "running SteamCMD");
  EXPECT_TRUE(json["maintenance"]["scheduled_restarts"].is_null());
  EXPECT_EQ(json["maintenance"]["last_update"]["result"], "failed: " + kHostile);
  EXPECT_EQ(json["tls"]["serial"], "02");
  EXPECT_TRUE(json["tls"]["last_error"].is_null());

  auto refused = nlohmann::json::parse(RenderActionJson(view, 1, "server 1: not running"));
  EXPECT_EQ(refused["number"], 1);
  EXPECT_EQ(refused["error"], "server 1: not running");
  auto whole = nlohmann::json::parse(RenderActionJson(view, std::nullopt, ""));
  EXPECT_EQ(whole["instances"].size(), 2u);
  EXPECT_FALSE(whole.contains("error"));
}

TEST(StatusRender, MetricsAreValidExpositionText) {
  FrontMetrics metrics;
  metrics.ConnectionOpened();
  metrics.RequestServed(200, milliseconds(2));
  metrics.RequestServed(404, milliseconds(30));
  metrics.RequestServed(502, seconds(20));
  metrics.RequestServed(42, milliseconds(1));  // no status class: not counted
  metrics.PageRewritten();
  metrics.PageFailed();
  StatusView view = HostileView();
  view.front = metrics.Read();
  view.spooled_bytes = 1234;
  std::string text = RenderMetrics(view);

  EXPECT_NE(text.find("multiserver_front_connections_open 1\n"), std::string::npos);
  EXPECT_NE(text.find("multiserver_front_requests_total{class=\"2xx\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("multiserver_front_requests_total{class=\"4xx\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("multiserver_front_request_duration_seconds_bucket{le=\"0.0025\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("multiserver_front_request_duration_seconds_bucket{le=\"10\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("multiserver_front_request_duration_seconds_bucket{le=\"+Inf\"} 3\n"),
            std::string::npos);
  EXPECT_NE(text.find("multiserver_front_request_duration_seconds_count 3\n"), std::string::npos);
  EXPECT_NE(text.find("multiserver_front_spooled_bytes 1234\n"), std::string::npos);
  EXPECT_NE(text.find("multiserver_front_pages_rewritten_total 1\n"), std::string::npos);
  EXPECT_NE(text.find("multiserver_front_pages_failed_total 1\n"), std::string::npos);
  EXPECT_NE(text.find("multiserver_instance_state{instance=\"1\",state=\"failed\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("multiserver_instance_state{instance=\"1\",state=\"stopped (by "
                      "request)\"} 0\n"),
            std::string::npos);
  // The hostile name stays inside its label: quotes, backslashes and line feeds escaped.
  EXPECT_NE(text.find(R"(name="</script><script>alert(1)</script>\"'&<b>x\\\n}")"),
            std::string::npos);
  // Every line is a comment or "name{labels} value" with nothing after the value.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the text ends with a line feed";
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    ASSERT_TRUE(line.starts_with("multiserver_")) << line;
    size_t space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    std::string value = line.substr(space + 1);
    EXPECT_NO_THROW((void)std::stod(value)) << line;
  }
}

}  // namespace
}  // namespace msup::front
