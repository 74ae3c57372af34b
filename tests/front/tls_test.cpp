// The front's TLS settings, checked with the openssl command-line client.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "front/front.h"
#include "support/run_blocking.h"
#include "support/temp_dir.h"

namespace msup::front {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// Runs a shell command (bounded by `timeout`) and returns its exit status and output.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(("timeout 20 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::array<char, 4096> chunk;
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [status, output] = RunCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -keyout " +
        (dir_.path() / "key.pem").string() + " -out " + (dir_.path() / "cert.pem").string());
    ASSERT_EQ(status, 0) << output;
    FrontOptions options{"127.0.0.1:0", "key", true, (dir_.path() / "cert.pem").string(),
                         (dir_.path() / "key.pem").string()};
    options.max_handshakes = max_handshakes_;
    auto front = Front::Listen(ioc_.get_executor(), servers_, names_, options);
    ASSERT_TRUE(front) << front.error().message();
    front_ = std::move(*front);
    net::co_spawn(ioc_, front_->Serve(), [](std::exception_ptr, Error) {});
    thread_ = std::jthread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // s_client against the front with extra options; stdin is empty unless `input` is given.
  std::pair<int, std::string> Client(const std::string& options, const std::string& input = "") {
    auto stdin_file = dir_.Write("stdin.txt", input);
    std::string extra = input.empty() ? "" : " -ign_eof";
    return RunCommand("openssl s_client -connect " + front_->Address() + " " + options + extra +
                      " < " + stdin_file.string());
  }

  size_t max_handshakes_ = kMaxHandshakes;
  msup::testing::TempDir dir_;
  net::io_context ioc_;
  core::NameRegistry names_;
  core::InstanceList servers_;
  std::unique_ptr<Front> front_;
  std::jthread thread_;
};

TEST_F(TlsTest, ProtocolsAndSuites) {
  struct Case {
    const char* name;
    const char* options;
    bool connects;
    const char* want = "";  // text the client prints on success
  } cases[] = {
      {"Tls11Refused", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
      {"Tls12Accepted", "-tls1_2", true, "ECDHE-RSA-AES256-GCM-SHA384"},
      {"Tls13Accepted", "-tls1_3", true, "TLSv1.3"},
      {"UnlistedSuiteRefused", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", false},
      {"Suite2", "-tls1_2 -cipher ECDHE-RSA-AES256-SHA", true, "ECDHE-RSA-AES256-SHA"},
      {"Suite3", "-tls1_2 -cipher AES256-GCM-SHA384", true, "AES256-GCM-SHA384"},
      {"Suite4", "-tls1_2 -cipher AES256-SHA", true, "AES256-SHA"},
      {"ServerOrderWins",
       "-tls1_2 -cipher AES256-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384", true,
       "Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
      {"UnlistedGroupRefused", "-tls1_3 -groups X25519", false},
      {"ListedGroup", "-tls1_3 -groups P-384", true, "TLSv1.3"},
      {"NoH2", "-alpn h2,http/1.1", true, "ALPN protocol: http/1.1"},
      {"OnlyH2NoAlpn", "-alpn h2", true, "No ALPN negotiated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, output] = Client(c.options);
    bool connected = output.find("BEGIN CERTIFICATE") != std::string::npos;
    EXPECT_EQ(connected, c.connects) << output;
    if (c.connects) {
      EXPECT_NE(output.find(c.want), std::string::npos) << output;
    }
  }
}

TEST_F(TlsTest, ServesHttpOverTls) {
  auto [status, output] =
      Client("-quiet", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(output.find("HTTP/1.1 503"), std::string::npos) << output;
  EXPECT_NE(output.find("No server instances are configured."), std::string::npos) << output;
}

class TlsHandshakeLimitTest : public TlsTest {
 protected:
  TlsHandshakeLimitTest() { max_handshakes_ = 2; }
};

// Issue 25: 2,000 stalled handshakes cost 96 KB each until their 30 s bound. Beyond the limit a
// TLS connection is closed at once; a finished (or failed) handshake gives its place back.
TEST_F(TlsHandshakeLimitTest, HandshakesPastTheLimitAreClosedAtOnce) {
  auto colon = front_->Address().rfind(':');
  tcp::endpoint endpoint(
      net::ip::make_address("127.0.0.1"),
      static_cast<unsigned short>(std::stoi(front_->Address().substr(colon + 1))));
  net::io_context client;
  std::vector<tcp::socket> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.emplace_back(client);
    stalled.back().connect(endpoint);  // and never says hello
  }
  auto connects = [&] { return Client("").second.find("BEGIN CERTIFICATE") != std::string::npos; };
  EXPECT_FALSE(connects());
  stalled.clear();
  bool again = false;
  for (int tries = 0; tries < 40 && !again; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = connects();
  }
  EXPECT_TRUE(again);
}

TEST(TlsServe, MissingCertificateFailsAtOnce) {
  msup::testing::TempDir dir;
  net::io_context ioc;
  core::NameRegistry names;
  core::InstanceList servers;
  FrontOptions options{"127.0.0.1:0", "key", true, (dir.path() / "missing.pem").string(),
                       (dir.path() / "missing-key.pem").string()};
  auto front = Front::Listen(ioc.get_executor(), servers, names, options);
  ASSERT_TRUE(front) << "the listener opens before the certificate is read";
  Error error = msup::testing::RunBlocking((*front)->Serve());
  EXPECT_NE(error.message().find("missing.pem"), std::string::npos) << error.message();
}

}  // namespace
}  // namespace msup::front
