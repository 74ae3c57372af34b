// The supervisor binary's log files: its own log file, and each instance's captured output
// (servers.yml log) in its folder, on the supervisor's standard error and on the status page.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/front_request.h"
#include "support/supervisor_process.h"

namespace msup::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using std::chrono::seconds;

using Response = http::response<http::string_body>;

// GET `target` from the front at `hostname` ("127.0.0.1:port"), bounded.
Response Get(const std::string& hostname, const std::string& target) {
  return FrontRequest(hostname, http::verb::get, target);
}

// The lines of a text, without "\r" line ends (an instance on Windows writes "\r\n").
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  for (const auto& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

TEST(InstanceOutput, EachInstanceHasItsOwnFileTaggedLinesAndATail) {
  WorkFolderOptions options;
  options.servers = 2;
  options.servers_yml = "servers: 2\nlog:\n  instances: true\n";
  // Instance 0 says a line, and another just before it crashes (it is then restarted);
  // instance 1 writes one line longer than 64 KiB.
  options.standin_json[0] =
      R"({"say": "hello from zero", "say_before_exit": "last words before the crash",
          "exit_after_ms": 2500, "exit_status": 1})";
  options.standin_json[1] = R"({"say": "hello from one", "long_line_bytes": 70000})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  const fs::path zero = fs::path("servers") / "SERVER_00" / "logs" / "output.log";
  const fs::path one = fs::path("servers") / "SERVER_01" / "logs" / "output.log";
  ASSERT_TRUE(WaitUntil([&] { return HasLine(folder.Read(zero), "last words before the crash"); },
                        std::chrono::seconds(20)))
      << folder.Read(zero);
  const std::string zero_text = folder.Read(zero);
  EXPECT_TRUE(HasLine(zero_text, "hello from zero"));
  EXPECT_EQ(zero_text.find("hello from one"), std::string::npos);    // each its own
  EXPECT_NE(zero_text.find("Stand-in started"), std::string::npos);  // its standard error too

  ASSERT_TRUE(WaitUntil([&] { return HasLine(folder.Read(one), std::string(4464, 'L')); },
                        std::chrono::seconds(10)))
      << folder.Read(one).substr(0, 500);
  const std::string one_text = folder.Read(one);
  EXPECT_TRUE(HasLine(one_text, "hello from one"));
  EXPECT_TRUE(HasLine(one_text, std::string(65536, 'L')));  // cut after 64 KiB
  EXPECT_EQ(one_text.find("hello from zero"), std::string::npos);

  // On the supervisor's standard error each line carries its instance's display name.
  ASSERT_TRUE(supervisor.WaitForLog("[Server 1] last words before the crash", seconds(10)))
      << supervisor.Log();
  EXPECT_TRUE(HasLine(supervisor.Log(), "[Server 1] hello from zero"));
  EXPECT_TRUE(HasLine(supervisor.Log(), "[Server 2] hello from one"));

  // The status page's tail of each instance, and its link in the JSON.
  auto tail = Get(folder.HttpHostname(), "/multiserver/log/0");
  EXPECT_EQ(tail.result_int(), 200);
  EXPECT_TRUE(HasLine(tail.body(), "last words before the crash")) << tail.body();
  EXPECT_EQ(tail[http::field::content_type], "text/plain; charset=utf-8");
  auto status =
      nlohmann::json::parse(Get(folder.HttpHostname(), "/multiserver/status.json").body());
  EXPECT_EQ(status["instances"][1]["output_log"], "log/1");
  EXPECT_EQ(status["instances"][1]["output_dropped_lines"], 0);
  for (const char* missing : {"/multiserver/log/2", "/multiserver/log/01", "/multiserver/log/-1",
                              "/multiserver/log/", "/multiserver/log/0/x"}) {
    EXPECT_EQ(Get(folder.HttpHostname(), missing).result_int(), 404) << missing;
  }
}

TEST(InstanceOutput, OffByDefault) {
  WorkFolderOptions options;
  options.standin_json[0] = R"({"say": "hello from zero"})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  // The instance writes to the supervisor's own streams, untagged.
  ASSERT_TRUE(supervisor.WaitForLog("hello from zero", seconds(10))) << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("[Server 1]"), 0);
  EXPECT_FALSE(fs::exists(folder.InstanceDir(0) / "logs"));
  EXPECT_EQ(Get(folder.HttpHostname(), "/multiserver/log/0").result_int(), 404);
  auto status =
      nlohmann::json::parse(Get(folder.HttpHostname(), "/multiserver/status.json").body());
  EXPECT_TRUE(status["instances"][0]["output_log"].is_null());
  EXPECT_FALSE(fs::exists(folder.path() / "multiserver.log"));
}

TEST(LogFiles, RotateWithAnInstanceWritingFast) {
  WorkFolderOptions options;
  options.servers_yml =
      "servers: 1\nlog:\n  file: supervisor-file.log\n  max_size: 64KiB\n  keep: 2\n"
      "  instances: true\n";
  options.standin_json[0] = R"({"write_mb_per_s": 2})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  const fs::path output = folder.InstanceDir(0) / "logs" / "output.log";
  auto rotated = [&](int n) {
    fs::path p = output;
    p += "." + std::to_string(n);
    return p;
  };
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(rotated(2)); }, std::chrono::seconds(20)));
  // Whole lines only, in every file: the stand-in's own log lines and its 100-byte lines, never
  // a piece. A rotated file is complete (renaming is atomic, and nothing writes to it again);
  // the current one once the supervisor has stopped.
  auto check = [&](const fs::path& p) {
    const std::string text = folder.Read(fs::relative(p, folder.path()));
    EXPECT_LE(text.size(), 64u * 1024) << p;
    ASSERT_TRUE(text.ends_with('\n')) << p;
    for (const auto& line : Lines(text)) {
      if (line.starts_with("fast output line ")) {
        EXPECT_EQ(line.size(), 99u) << p << ": " << line;
      } else {
        EXPECT_NE(line.find(" INFO "), std::string::npos) << p << ": " << line;
      }
    }
  };
  check(rotated(2));
  check(rotated(1));
  EXPECT_FALSE(fs::exists(rotated(3)));
  auto interrupted = supervisor.Interrupt();
  SKIP_IF_NOT_SUPPORTED(interrupted);
  ASSERT_TRUE(interrupted) << interrupted.error().message();
  ASSERT_EQ(supervisor.WaitExit(std::chrono::seconds(20)), 0);
  EXPECT_FALSE(fs::exists(rotated(3)));
  check(output);
  // The supervisor's own log file holds its lines, not the instance's.
  const std::string own = folder.Read("supervisor-file.log");
  EXPECT_NE(own.find("Starting HTTP server"), std::string::npos) << own;
  EXPECT_NE(own.find("^C detected, shutting down cleanly"), std::string::npos);
  EXPECT_EQ(own.find("fast output line"), std::string::npos);
}

}  // namespace
}  // namespace msup::testing
