// Hostile requests and start-up input against the real binary: each is refused with a status
// or a closed connection, the supervisor stays up and keeps serving other clients.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/supervisor_process.h"

namespace msup::testing {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using std::chrono::seconds;

unsigned short PortOf(const std::string& hostname) {
  return static_cast<unsigned short>(std::stoi(hostname.substr(hostname.rfind(':') + 1)));
}

struct Exchanged {
  bool connected = false;
  std::string received;  // everything read until the front closed or the wait ended
  bool closed = false;   // the front closed the connection
};

// Sends `bytes` (then, with `half_close`, ends the sending side) and reads until the front
// closes the connection or `wait` passes.
Exchanged Exchange(unsigned short port, const std::string& bytes, bool half_close = false,
                   std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  net::io_context ioc;
  Exchanged out;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        constexpr auto as_tuple = net::as_tuple(net::use_awaitable);
        tcp::socket socket(co_await net::this_coro::executor);
        auto [cec] =
            co_await socket.async_connect({net::ip::make_address("127.0.0.1"), port}, as_tuple);
        if (cec) co_return;
        out.connected = true;
        // The front may answer and close before it has read everything; write errors are
        // expected then.
        co_await net::async_write(socket, net::buffer(bytes), as_tuple);
        boost::system::error_code ignored;
        if (half_close) socket.shutdown(tcp::socket::shutdown_send, ignored);
        std::string chunk(16 * 1024, '\0');
        for (;;) {
          auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), as_tuple);
          out.received.append(chunk.data(), n);
          if (ec) {
            out.closed = true;
            break;
          }
        }
      },
      net::detached);
  ioc.run_for(wait);
  return out;
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

struct HostileCase {
  const char* name;
  std::string request;
  // The status line the answer must start with; empty: the connection is closed without one.
  const char* status;
  bool half_close = false;
};

const std::string kHead = "Host: front.test\r\n";

std::vector<HostileCase> HostileCases() {
  std::string many_headers;
  for (int i = 0; i < 40; ++i)
    many_headers += "X-Fill-" + std::to_string(i) + ": " + std::string(30000, 'b') + "\r\n";
  return {
      {"HeaderValueOf64KiB",
       "GET / HTTP/1.1\r\n" + kHead + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"HeaderNameOf70KB", "GET / HTTP/1.1\r\n" + kHead + std::string(70000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431 "},
      {"HeaderBlockOverOneMiB", "GET / HTTP/1.1\r\n" + kHead + many_headers + "\r\n",
       "HTTP/1.1 431 "},
      // Issue 25: a head of up to 1 MiB was taken, and held while it arrived.
      {"HeaderBlockOf40KB",
       "GET / HTTP/1.1\r\n" + kHead + "X-A: " + std::string(10000, 'a') +
           "\r\nX-B: " + std::string(10000, 'b') + "\r\nX-C: " + std::string(10000, 'c') +
           "\r\nX-D: " + std::string(10000, 'd') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"DeclaredLengthOfATerabyte",
       "POST /api/echo HTTP/1.1\r\n" + kHead + "Content-Length: 1000000000000\r\n\r\nabc",
       "HTTP/1.1 413 "},
      {"ChunkOverTheBodyLimit",
       "POST /api/echo HTTP/1.1\r\n" + kHead + "Transfer-Encoding: chunked\r\n\r\n100000001\r\nabc",
       "HTTP/1.1 413 "},
      // Below the limit but far above what is sent: nothing is reserved, the client gives up.
      {"DeclaredLengthOfThreeGigabytesNeverSent",
       "POST /api/echo HTTP/1.1\r\n" + kHead + "Content-Length: 3000000000\r\n\r\nabc", "", true},
      {"DeclaredLengthNotRepresentable",
       "POST /api/echo HTTP/1.1\r\n" + kHead +
           "Content-Length: 99999999999999999999999999\r\n\r\nabc",
       "HTTP/1.1 400 "},
      {"BrokenChunk",
       "POST /api/echo HTTP/1.1\r\n" + kHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       "HTTP/1.1 400 "},
      {"LastCodingNotChunked",
       "POST /api/echo HTTP/1.1\r\n" + kHead +
           "Transfer-Encoding: chunked, identity\r\n\r\n"
           "GET /smuggled HTTP/1.1\r\n" +
           kHead + "\r\n",
       "HTTP/1.1 400 "},
      // The parser reads "chunked" twice as no body at all: the request went out with a zero
      // length and its chunks were read as the next request.
      {"ChunkedTwice",
       "POST /api/echo HTTP/1.1\r\n" + kHead +
           "Transfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"ChunkedOnTwoLines",
       "POST /api/echo HTTP/1.1\r\n" + kHead +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"TwoHostLines", "GET / HTTP/1.1\r\n" + kHead + "Host: other.test\r\n\r\n", "HTTP/1.1 400 "},
      {"ConnectionNamesHost", "GET / HTTP/1.1\r\n" + kHead + "Connection: keep-alive, host\r\n\r\n",
       "HTTP/1.1 400 "},
      {"AbsoluteTargetOfAnotherScheme", "GET ftp://front.test/ HTTP/1.1\r\n" + kHead + "\r\n",
       "HTTP/1.1 400 "},
      {"GarbageRequestLine", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 "},
  };
}

class HostileRequests : public ::testing::Test {
 protected:
  // One supervisor for the suite. A failed start fails each test (in SetUp): a failure in
  // SetUpTestSuite would only have the tests reported as skipped.
  static void SetUpTestSuite() {
    folder_ = new WorkFolder();
    supervisor_ = new SupervisorProcess(folder_->path());
    port_ = PortOf(folder_->HttpHostname());
    serving_ =
        supervisor_->WaitForStartUp() &&
        WaitUntil(
            [] { return Exchange(port_, "", false, std::chrono::milliseconds(100)).connected; },
            seconds(10));
  }
  void SetUp() override { ASSERT_TRUE(serving_) << supervisor_->Log(); }
  static void TearDownTestSuite() {
    delete supervisor_;
    delete folder_;
  }

  static void ExpectStillServing() {
    ASSERT_TRUE(supervisor_->Running()) << supervisor_->Log();
    auto answer =
        Exchange(port_, "GET /api/echo HTTP/1.1\r\n" + kHead + "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.received.starts_with("HTTP/1.1 200 ")) << answer.received;
  }

  static inline WorkFolder* folder_ = nullptr;
  static inline SupervisorProcess* supervisor_ = nullptr;
  static inline unsigned short port_ = 0;
  static inline bool serving_ = false;
};

TEST_F(HostileRequests, EachIsRefusedAndTheSupervisorKeepsServing) {
  for (const auto& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    auto answer = Exchange(port_, c.request, c.half_close);
    ASSERT_TRUE(answer.connected);
    EXPECT_TRUE(answer.closed) << "the connection is closed after a refusal";
    if (std::string(c.status).empty()) {
      EXPECT_EQ(answer.received, "");
    } else {
      EXPECT_TRUE(answer.received.starts_with(c.status)) << answer.received.substr(0, 200);
      EXPECT_EQ(CountOf(answer.received, "HTTP/1.1 "), 1) << "nothing more is read as a request";
    }
    ExpectStillServing();
  }
}

TEST_F(HostileRequests, AbsoluteTargetIsForwardedByItsPath) {
  auto answer = Exchange(port_, "GET http://front.test/api/echo?x=1 HTTP/1.1\r\n" + kHead +
                                    "Connection: close\r\n\r\n");
  ASSERT_TRUE(answer.received.starts_with("HTTP/1.1 200 ")) << answer.received;
  EXPECT_NE(answer.received.find(R"("target":"/api/echo?x=1")"), std::string::npos)
      << answer.received;
}

// Issue 25: slow and idle browsers held the front for as long as they liked. With the deadlines
// and the share of one address lowered in servers.yml, each is closed; another address is
// served meanwhile.
TEST(SlowClients, AreClosedByTheDeadlinesAndTheShareOfTheirAddress) {
  WorkFolder folder({.servers_yml = "servers: 1\n"
                                    "front:\n"
                                    "  header_timeout: 1s\n"
                                    "  body_timeout: 1s\n"
                                    "  idle_timeout: 1s\n"
                                    "  max_connections_per_address: 3\n"});
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  const unsigned short port = PortOf(folder.HttpHostname());
  const std::pair<const char*, std::string> slow[] = {
      {"SendsNothing", ""},
      {"HeadStopsHalfway", "GET /api/echo HTTP/1.1\r\n" + kHead},
      {"BodyStopsHalfway", "POST /api/echo HTTP/1.1\r\n" + kHead + "Content-Length: 10\r\n\r\nabc"},
      {"IdleAfterAnAnswer", "GET /api/echo HTTP/1.1\r\n" + kHead + "\r\n"},
  };
  for (const auto& [name, bytes] : slow) {
    SCOPED_TRACE(name);
    auto answer = Exchange(port, bytes, false, std::chrono::seconds(20));
    EXPECT_TRUE(answer.closed) << answer.received;
  }

  net::io_context ioc;
  auto connect_from = [&](const char* from) {
    auto socket = std::make_unique<tcp::socket>(ioc);
    socket->open(tcp::v4());
    socket->bind({net::ip::make_address(from), 0});
    socket->connect({net::ip::make_address("127.0.0.1"), port});
    return socket;
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_from("127.0.0.2"));
  auto fourth = connect_from("127.0.0.2");
  char byte;
  std::optional<boost::system::error_code> read;
  fourth->async_read_some(net::buffer(&byte, 1),
                          [&](boost::system::error_code ec, size_t) { read = ec; });
  ioc.run_for(seconds(20));
  ASSERT_TRUE(read) << "the fourth connection of one address is closed at once";
  EXPECT_EQ(*read, net::error::eof) << read->message();
  auto other = Exchange(port, "GET /api/echo HTTP/1.1\r\n" + kHead + "Connection: close\r\n\r\n");
  EXPECT_TRUE(other.received.starts_with("HTTP/1.1 200 ")) << other.received;
  EXPECT_TRUE(supervisor.WaitForLog("its share of connections", seconds(10))) << supervisor.Log();
}

// (A certificate that is a FIFO: hostile_startup_posix_test.cpp.)
struct StartupCase {
  const char* name;
  std::function<std::string(WorkFolder&)> config;  // the config.yml text
  const char* fatal;
};

TEST(HostileStartupInput, IsAFatalErrorOfItsStep) {
  const StartupCase cases[] = {
      {"PortAbove65535", [](WorkFolder&) { return DefaultConfigYml("127.0.0.1:99999"); },
       "FATAL Could not start HTTP server error="},
      {"CertificateIsAFolder",
       [](WorkFolder& folder) {
         auto cert = folder.path() / "cert";
         std::filesystem::create_directories(cert);
         return TlsConfigYml("127.0.0.1:" + std::to_string(FreeLoopbackPort()), cert, cert);
       },
       "FATAL Could not start TLS server error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkFolderOptions options;
    options.servers = 1;
    options.write_config_yml = false;
    WorkFolder folder(options);
    folder.Write("config.yml", c.config(folder));
    SupervisorProcess supervisor(folder.path());
    EXPECT_EQ(supervisor.WaitExit(seconds(30)), 1) << supervisor.Log();
    EXPECT_NE(supervisor.Log().find(c.fatal), std::string::npos) << supervisor.Log();
  }
}

}  // namespace
}  // namespace msup::testing
