// What one browser may hold of the front: slow and idle clients against the read deadlines, and
// the connections and temporary-file budget that one client address may take. Clients connect
// from different loopback addresses (all of 127/8 reaches the front's 127.0.0.1).
#include "front/client_limits.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/server.h"
#include "front/front.h"
#include "support/fake_instance.h"
#include "support/roomy_disk.h"

namespace msup::front {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using msup::testing::FakeInstance;
using msup::testing::RoomyDisk;
using net::ip::tcp;
using std::chrono::milliseconds;

// Every wait of a client; none is reached when the front does what it should.
constexpr auto kBound = std::chrono::seconds(20);

TEST(ClientLimits, Defaults) {
  struct Case {
    std::optional<uint64_t> open_files;
    size_t connections;
    size_t share;
  };
  const Case cases[] = {
      {std::nullopt, kMaxConnectionsCeiling, kMaxConnectionsCeiling / 16},
      {1024, 384, 32},     // the reserve is 256: (1024 - 256) / 2
      {20000, 7500, 468},  // the reserve is a quarter
      {1 << 20, kMaxConnectionsCeiling, kMaxConnectionsCeiling / 16},
      {300, 22, 22},  // fewer than 32: all of them
      {100, 1, 1},    // below the reserve: still one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open_files ? std::to_string(*c.open_files) : "none");
    EXPECT_EQ(DefaultMaxConnections(c.open_files), c.connections);
    EXPECT_EQ(ShareOf(DefaultMaxConnections(c.open_files)), c.share);
  }
}

TEST(ClientLimits, ClientKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  for (const auto& [address, key] : cases) {
    EXPECT_EQ(ClientKey(net::ip::make_address(address)), key) << address;
  }
}

// One browser connection from a loopback address of its own choosing, driven by hand; every
// wait is bounded.
class Browser {
 public:
  // With `receive_buffer`, the socket's receive buffer is that small.
  Browser(const std::string& front, const std::string& from = "127.0.0.1", int receive_buffer = 0)
      : socket_(ioc_) {
    auto colon = front.rfind(':');
    boost::system::error_code ec;
    socket_.open(tcp::v4(), ec);
    if (!ec && receive_buffer > 0) {
      socket_.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
    }
    if (!ec) socket_.bind({net::ip::make_address(from), 0}, ec);
    if (!ec) {
      socket_.connect({net::ip::make_address(front.substr(0, colon)),
                       static_cast<unsigned short>(std::stoi(front.substr(colon + 1)))},
                      ec);
    }
    EXPECT_FALSE(ec) << from << ": " << ec.message();
  }

  // Writes `bytes`; false when the front has closed the connection.
  bool Write(std::string_view bytes) {
    boost::system::error_code ec;
    net::write(socket_, net::buffer(bytes), ec);
    return !ec;
  }

  // Reads what comes for at most `wait`: true once the front has closed the connection.
  bool ClosedWithin(std::chrono::steady_clock::duration wait) {
    while (!closed_) {
      bool done = false;
      socket_.async_read_some(net::buffer(chunk_), [&](boost::system::error_code ec, size_t n) {
        done = true;
        received_.append(chunk_, n);
        if (ec && ec != net::error::operation_aborted) closed_ = true;
      });
      ioc_.restart();
      ioc_.run_for(wait);
      if (!done) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        ioc_.restart();
        ioc_.run();
        return closed_;
      }
    }
    return true;
  }
  bool ClosedByFront() { return ClosedWithin(kBound); }

  // Sends `request` and reads until the head of its answer has come: that head, or "" when
  // the connection ended first.
  std::string Exchange(const std::string& request) {
    if (!Write(request)) return "";
    auto end = std::chrono::steady_clock::now() + kBound;
    while (received_.find("\r\n\r\n") == std::string::npos && !closed_) {
      if (std::chrono::steady_clock::now() > end) return "";
      ClosedWithin(milliseconds(100));
    }
    auto head_end = received_.find("\r\n\r\n");
    if (head_end == std::string::npos) return "";
    std::string head = received_.substr(0, head_end + 4);
    received_.erase(0, head_end + 4);
    return head;
  }

  void Close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  // What was read and not yet returned by Exchange.
  const std::string& Received() const { return received_; }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
  char chunk_[16 * 1024];
  std::string received_;
  bool closed_ = false;
};

std::string Get(const std::string& target = "/") {
  return "GET " + target + " HTTP/1.1\r\nHost: front.test\r\n\r\n";
}

std::string PostHead(size_t length) {
  return "POST /upload HTTP/1.1\r\nHost: front.test\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Waits until `done` holds, at most kBound.
bool WaitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// An answer far larger than what the sockets between the front and a browser hold, so that a
// browser that reads none of it keeps the front sending.
constexpr size_t kBigAnswer = 16 << 20;

// One instance answering "ok" to everything (it reads bodies whole), kBigAnswer bytes to
// GET /big, and a front before it.
class ClientLimitsTest : public ::testing::Test {
 protected:
  void StartFront(FrontOptions options) {
    instance_ = std::make_unique<FakeInstance>([](const http::request<http::string_body>& req) {
      http::response<http::string_body> answer{http::status::ok, 11};
      answer.set(http::field::content_type, "application/octet-stream");
      answer.body() = req.target() == "/big" ? std::string(kBigAnswer, 'd') : "ok";
      return answer;
    });
    auto server =
        core::NewServer(ioc_.get_executor(), {0, {}, "http://" + instance_->Address()}, names_);
    ASSERT_TRUE(server) << server.error().message();
    servers_.push_back(std::move(*server));
    options.hostname = "127.0.0.1:0";
    options.session_key = "client-limits-test";
    auto front = Front::Listen(ioc_.get_executor(), servers_, names_, std::move(options));
    ASSERT_TRUE(front) << front.error().message();
    front_ = std::move(*front);
    net::co_spawn(ioc_, front_->Serve(), [](std::exception_ptr, Error) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    threads_.clear();
  }

  std::string Address() const { return front_->Address(); }

  // True when a GET from `from` on a new connection is answered 200.
  bool Served(const std::string& from) {
    Browser browser(Address(), from);
    return browser.Exchange(Get()).starts_with("HTTP/1.1 200 ");
  }

  // The bytes of request bodies and answers the front holds in temporary files now (from its
  // status document); nothing when it could not be read.
  std::optional<uint64_t> Spooled() {
    Browser browser(Address(), "127.0.0.9");
    std::string head = browser.Exchange(
        "GET /multiserver/status.json HTTP/1.1\r\nHost: front.test\r\nConnection: close\r\n\r\n");
    if (!head.starts_with("HTTP/1.1 200 ") || !browser.ClosedByFront()) return std::nullopt;
    auto doc = nlohmann::json::parse(browser.Received(), nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    return doc["front"]["spooled_bytes"].get<uint64_t>();
  }

  net::io_context ioc_;
  core::NameRegistry names_;
  core::InstanceList servers_;
  std::unique_ptr<FakeInstance> instance_;
  std::unique_ptr<Front> front_;
  std::vector<std::jthread> threads_;
};

struct SlowCase {
  const char* name;
  // What the client does; it must end with the front closing the connection.
  std::function<bool(Browser&)> act;
};

// Sends `bytes` one at a time, a few milliseconds apart: true when the front closed the
// connection before they were all sent.
bool Trickle(Browser& browser, const std::string& bytes) {
  for (char c : bytes) {
    if (!browser.Write(std::string_view(&c, 1)) || browser.ClosedWithin(milliseconds(20))) {
      return true;
    }
  }
  return browser.ClosedByFront();
}

const SlowCase kSlowCases[] = {
    {"SendsNothing", [](Browser& b) { return b.ClosedByFront(); }},
    {"HeadStopsHalfway",
     [](Browser& b) {
       return b.Write("GET / HTTP/1.1\r\nHost: front.test\r\n") && b.ClosedByFront();
     }},
    // Moving, but the head as a whole is due within its deadline.
    {"HeadTrickledWithoutEnd",
     [](Browser& b) { return Trickle(b, "GET / HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a')); }},
    {"BodyStopsHalfway",
     [](Browser& b) { return b.Write(PostHead(100) + "only ten..") && b.ClosedByFront(); }},
    {"IdleAfterAnAnswer",
     [](Browser& b) {
       return b.Exchange(Get()).starts_with("HTTP/1.1 200 ") && b.ClosedByFront();
     }},
};

class SlowClientTest : public ClientLimitsTest, public ::testing::WithParamInterface<SlowCase> {};

// Issue 25: reads had no deadline; connections that stalled in their head or body, and idle
// kept-alive ones, stayed open for as long as the client liked.
TEST_P(SlowClientTest, IsClosedByItsDeadline) {
  FrontOptions options;
  options.deadlines = {milliseconds(300), milliseconds(300), milliseconds(300)};
  StartFront(options);
  Browser browser(Address());
  EXPECT_TRUE(GetParam().act(browser));
}

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Clients, SlowClientTest, ::testing::ValuesIn(kSlowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A body that keeps moving is read to its end, however long it takes in all: the deadline is
// for each read.
TEST_F(ClientLimitsTest, SlowButMovingUploadCompletes) {
  FrontOptions options;
  options.deadlines.body = milliseconds(1500);
  StartFront(options);
  Browser browser(Address());
  const std::string body(30, 'b');
  ASSERT_TRUE(browser.Write(PostHead(body.size())));
  for (char c : body) {
    ASSERT_TRUE(browser.Write(std::string_view(&c, 1)));
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(browser.Exchange("").starts_with("HTTP/1.1 200 "));
}

// Issue 25: 24,000 idle connections took the front's descriptors, and every other browser was
// closed at once. One address now holds at most its share, the front at most its limit.
TEST_F(ClientLimitsTest, ConnectionsPastTheLimitsAreClosedAtOnceWhileOthersAreServed) {
  FrontOptions options;
  options.max_connections = 5;
  options.max_connections_per_address = 2;
  StartFront(options);
  std::vector<std::unique_ptr<Browser>> held;
  auto hold = [&](const char* from) {
    held.push_back(std::make_unique<Browser>(Address(), from));
    return held.back().get();
  };
  hold("127.0.0.1");
  hold("127.0.0.1");
  EXPECT_TRUE(hold("127.0.0.1")->ClosedByFront()) << "beyond the address's share";
  held.pop_back();
  EXPECT_TRUE(Served("127.0.0.2")) << "another address is served";

  hold("127.0.0.2");
  hold("127.0.0.3");
  hold("127.0.0.3");
  EXPECT_TRUE(hold("127.0.0.4")->ClosedByFront()) << "beyond the front's limit";
  held.pop_back();

  // A closed connection gives its place back.
  held.front()->Close();
  held.erase(held.begin());
  EXPECT_TRUE(WaitFor([&] { return Served("127.0.0.1"); }));
}

// Bodies this large are kept in a temporary file (above kSpillThreshold).
constexpr size_t kSpilled = (1 << 20) + (256 << 10);

// Issue 25: uploads that stop halfway held the whole temporary-file budget, and every other
// client's upload was refused with 503 for as long as they stalled.
TEST_F(ClientLimitsTest, StalledUploadsHoldOnlyTheirAddressShareOfTheBudget) {
  FrontOptions options;
  options.spool_budget = 8 << 20;  // one address may hold a quarter: 2 MiB
  options.space_probe = RoomyDisk;
  StartFront(options);
  const std::string body(kSpilled, 'u');
  std::vector<std::unique_ptr<Browser>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<Browser>(Address(), "127.0.0.1"));
    ASSERT_TRUE(stalled.back()->Write(PostHead(body.size() + 1000) + body));
    if (i == 0) {
      ASSERT_TRUE(WaitFor([&] { return Spooled() >= kSpilled; }));
    }
  }
  // The first holds its body; the others would pass the address's share.
  for (size_t i = 1; i < stalled.size(); ++i) {
    EXPECT_TRUE(stalled[i]->Exchange("").starts_with("HTTP/1.1 503 ")) << i;
  }
  EXPECT_EQ(Spooled(), kSpilled);
  Browser other(Address(), "127.0.0.2");
  EXPECT_TRUE(other.Exchange(PostHead(body.size()) + body).starts_with("HTTP/1.1 200 "))
      << "another address is served";
}

// Issue 25: downloads read at a crawl held the budget as stalled uploads did (the write deadline
// is per piece, which a crawling reader meets). Each answer is counted in the share of the
// address it goes to.
TEST_F(ClientLimitsTest, StalledDownloadsHoldOnlyTheirAddressShareOfTheBudget) {
  FrontOptions options;
  options.spool_budget = uint64_t{100} << 20;
  options.spool_client_share = 20 << 20;  // one stalled download, not two
  options.space_probe = RoomyDisk;
  StartFront(options);
  std::vector<std::unique_ptr<Browser>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<Browser>(Address(), "127.0.0.1", 4096));
    ASSERT_TRUE(stalled.back()->Write(Get("/big")));
    if (i == 0) {
      ASSERT_TRUE(WaitFor([&] { return Spooled() >= kBigAnswer; }));
    }
  }
  for (size_t i = 1; i < stalled.size(); ++i) {
    EXPECT_TRUE(stalled[i]->Exchange("").starts_with("HTTP/1.1 502 ")) << i;
  }
  Browser other(Address(), "127.0.0.2");
  EXPECT_TRUE(other.Exchange(Get("/big")).starts_with("HTTP/1.1 200 "))
      << "another address is served";
}

// A stalled upload ends with its body deadline, and its bytes go back to the budget.
TEST_F(ClientLimitsTest, StalledUploadLosesItsConnectionAndItsBytes) {
  FrontOptions options;
  options.deadlines.body = milliseconds(300);
  options.space_probe = RoomyDisk;
  StartFront(options);
  Browser stalled(Address());
  ASSERT_TRUE(stalled.Write(PostHead(kSpilled + 1000) + std::string(kSpilled, 'u')));
  EXPECT_TRUE(stalled.ClosedByFront());
  EXPECT_TRUE(WaitFor([&] { return Spooled() == 0u; }));
}

}  // namespace
}  // namespace msup::front
