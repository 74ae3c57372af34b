// The forwarding proxy against instances that misbehave on a kept-alive connection: bytes after
// a complete answer, connections closed before or after a request, answers cut short; and
// answers with large heads or sent before the request's body was read.
#include "front/reverse_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "front/request_parser.h"
#include "support/loopback_server.h"

namespace msup::front {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// Bounds of every wait; none is reached when the code under test is right.
constexpr auto kStepLimit = std::chrono::seconds(20);

// One connection of the scripted instance, read and written with bounded waits.
class Peer {
 public:
  explicit Peer(tcp::socket socket) : stream_(std::move(socket)) {}

  // The next request: its method and body (Content-Length framing only); nothing when the
  // connection ended first.
  net::awaitable<std::optional<std::pair<std::string, std::string>>> ReadRequest() {
    stream_.expires_after(kStepLimit);
    auto [ec, n] =
        co_await net::async_read_until(stream_, net::dynamic_buffer(data_), "\r\n\r\n", kAsTuple);
    if (ec) co_return std::nullopt;
    std::string header = data_.substr(0, n);
    data_.erase(0, n);
    size_t length = 0;
    if (auto at = header.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(header.substr(at + 16));
    }
    while (data_.size() < length) {
      char chunk[4096];
      auto [rec, got] = co_await stream_.async_read_some(net::buffer(chunk), kAsTuple);
      if (rec) co_return std::nullopt;
      data_.append(chunk, got);
    }
    std::string body = data_.substr(0, length);
    data_.erase(0, length);
    co_return std::pair{header.substr(0, header.find(' ')), body};
  }

  net::awaitable<void> Write(std::string bytes) {
    stream_.expires_after(kStepLimit);
    co_await net::async_write(stream_, net::buffer(bytes), kAsTuple);
  }

  // True when the other side closes the connection within `limit` (bytes sent first are read
  // and dropped).
  net::awaitable<bool> ClosedWithin(std::chrono::steady_clock::duration limit) {
    stream_.expires_after(limit);
    for (;;) {
      char chunk[256];
      auto [ec, n] = co_await stream_.async_read_some(net::buffer(chunk), kAsTuple);
      if (ec) co_return ec != beast::error::timeout;
    }
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  beast::tcp_stream stream_;
  std::string data_;
};

std::string Answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// An instance on 127.0.0.1 played by a script; whatever the script still waits for ends with it.
class ScriptedInstance {
 public:
  explicit ScriptedInstance(testing::LoopbackServer::Script script)
      : server_(testing::LoopbackServer::Scripted{std::move(script)}) {}
  client::Endpoint Target() const { return {"127.0.0.1", std::to_string(server_.Port())}; }

 private:
  testing::LoopbackServer server_;
};

net::awaitable<Peer> Accept(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
  co_return Peer(std::move(socket));
}

// The front's pool limits, with the idle connections looked at often, so that a test need not
// wait a second for the look that closes one an instance wrote to.
client::PoolLimits QuickLooks(client::PoolLimits limits) {
  limits.quiet_check = std::chrono::milliseconds(10);
  return limits;
}

// A proxy on an event loop of its own that keeps running between exchanges, as the front's do.
class ProxyLoop {
 public:
  explicit ProxyLoop(client::Endpoint target)
      : work_(ioc_.get_executor()),
        pool_(ioc_.get_executor(), QuickLooks(kInstancePoolLimits)),
        proxy_(pool_, std::move(target)),
        thread_([this] { ioc_.run(); }) {}
  ~ProxyLoop() {
    ioc_.stop();
    thread_.join();
  }

  // The status and body of the answer to `method` with `body`; 0 and the error when the
  // proxy gave no answer.
  std::pair<int, std::string> Send(http::verb method, std::string body = "",
                                   std::optional<std::string> idempotency_key = std::nullopt) {
    http::request<http::string_body> message(method, "/page", 11);
    message.set(http::field::host, "front.test");
    if (idempotency_key) message.set("Idempotency-Key", *idempotency_key);
    message.body() = std::move(body);
    auto req = std::make_shared<Request>(MakeRequest(std::move(message), "127.0.0.1:5000"));
    auto done = net::co_spawn(
        ioc_,
        [this, req]() -> net::awaitable<std::pair<int, std::string>> {
          InstanceReply reply = co_await proxy_.Exchange(*req);
          auto* answer = std::get_if<Response>(&reply);
          if (answer == nullptr) co_return std::pair{0, std::string("no answer")};
          auto text = answer->body.Text();
          co_return std::pair{answer->status, text ? *text : std::string()};
        },
        net::use_future);
    if (done.wait_for(kStepLimit) != std::future_status::ready) return {0, "timed out"};
    return done.get();
  }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  client::IdlePool pool_;
  ReverseProxy proxy_;
  std::thread thread_;
};

// Bytes an instance sends on a kept-alive connection after a complete answer are never taken for
// the answer to a later request: the idle connection is closed at the pool's next look.
TEST(ReverseProxyTest, BytesAfterACompleteAnswerNeverReachALaterRequest) {
  constexpr int kRounds = 50;
  struct Stray {
    const char* name;
    std::string bytes;
  };
  const Stray strays[] = {
      {"SecondAnswer", Answer("late second answer")},
      {"BodyLongerThanItsLength", "0123456789"},
  };
  for (const Stray& stray : strays) {
    SCOPED_TRACE(stray.name);
    std::atomic<int> answers_read{0};  // by the browser's side
    std::atomic<int> closed_by_proxy{0};
    ScriptedInstance instance([&](tcp::acceptor& acceptor) -> net::awaitable<void> {
      // Each round: the answer on a connection, then, once the browser's side has it, the stray
      // bytes; the proxy must close that connection and dial a fresh one for the next round.
      for (int round = 0; round <= kRounds; ++round) {
        Peer peer = co_await Accept(acceptor);
        if (!co_await peer.ReadRequest()) co_return;
        co_await peer.Write(Answer("answer " + std::to_string(round)));
        if (round == kRounds) co_return;
        while (answers_read.load() <= round) {
          net::steady_timer tick(acceptor.get_executor(), std::chrono::milliseconds(1));
          co_await tick.async_wait(kAsTuple);
        }
        co_await peer.Write(stray.bytes);
        if (co_await peer.ClosedWithin(std::chrono::seconds(5))) ++closed_by_proxy;
      }
    });
    ProxyLoop proxy(instance.Target());
    for (int round = 0; round <= kRounds; ++round) {
      auto [status, body] = proxy.Send(http::verb::get);
      ASSERT_EQ(status, 200) << "round " << round << ": " << body;
      ASSERT_EQ(body, "answer " + std::to_string(round)) << "round " << round;
      answers_read = round + 1;
      if (round == kRounds) break;
      // The next request is sent once the stray bytes have come (the instance then sees the
      // connection end, or gives up waiting for that).
      for (int waited = 0; closed_by_proxy.load() <= round && waited < 6000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(closed_by_proxy.load(), kRounds);
  }
}

enum class FailurePoint {
  kBeforeWrite,      // the instance closed the kept-alive connection while it was idle
  kAfterWrite,       // it read the request on the kept-alive connection and closed it
  kAfterPartAnswer,  // it read the request and sent part of an answer's header, then closed
};

struct ReplayCase {
  const char* name;
  http::verb method;
  const char* body;
  bool idempotency_key;
  FailurePoint point;
  int want_status;
  int want_copies;  // times the instance received the request
};

const ReplayCase kReplayCases[] = {
    {"GetBeforeWrite", http::verb::get, "", false, FailurePoint::kBeforeWrite, 200, 1},
    {"PostBeforeWrite", http::verb::post, "x", false, FailurePoint::kBeforeWrite, 200, 1},
    {"GetAfterWriteIsReplayed", http::verb::get, "", false, FailurePoint::kAfterWrite, 200, 2},
    {"HeadAfterWriteIsReplayed", http::verb::head, "", false, FailurePoint::kAfterWrite, 200, 2},
    {"OptionsAfterWriteIsReplayed", http::verb::options, "", false, FailurePoint::kAfterWrite, 200,
     2},
    {"TraceAfterWriteIsReplayed", http::verb::trace, "", false, FailurePoint::kAfterWrite, 200, 2},
    {"GetWithBodyAfterWriteIs502", http::verb::get, "x", false, FailurePoint::kAfterWrite, 502, 1},
    {"PostAfterWriteIs502", http::verb::post, "x", false, FailurePoint::kAfterWrite, 502, 1},
    {"PutAfterWriteIs502", http::verb::put, "x", false, FailurePoint::kAfterWrite, 502, 1},
    {"PatchAfterWriteIs502", http::verb::patch, "x", false, FailurePoint::kAfterWrite, 502, 1},
    {"DeleteAfterWriteIs502", http::verb::delete_, "", false, FailurePoint::kAfterWrite, 502, 1},
    {"PostWithIdempotencyKeyIsReplayed", http::verb::post, "x", true, FailurePoint::kAfterWrite,
     200, 2},
    {"GetAfterPartOfAnAnswerIs502", http::verb::get, "", false, FailurePoint::kAfterPartAnswer, 502,
     1},
    {"PostAfterPartOfAnAnswerIs502", http::verb::post, "x", false, FailurePoint::kAfterPartAnswer,
     502, 1},
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class ReplayTest : public ::testing::TestWithParam<ReplayCase> {};

// A request is sent a second time only when that is safe: a replayable request that met a
// kept-alive connection's end before any byte of an answer.
TEST_P(ReplayTest, SentAgainOnlyWhenSafe) {
  const ReplayCase& c = GetParam();
  std::atomic<int> copies{0};
  std::promise<void> first_done;
  auto first_done_future = first_done.get_future();
  ScriptedInstance instance([&](tcp::acceptor& acceptor) -> net::awaitable<void> {
    // The first exchange leaves a kept-alive connection in the proxy's pool.
    Peer first = co_await Accept(acceptor);
    if (!co_await first.ReadRequest()) co_return;
    co_await first.Write(Answer("first"));
    if (c.point == FailurePoint::kBeforeWrite) {
      first.Close();
      first_done.set_value();
    } else {
      first_done.set_value();
      if (!co_await first.ReadRequest()) co_return;
      ++copies;
      if (c.point == FailurePoint::kAfterPartAnswer)
        co_await first.Write("HTTP/1.1 200 OK\r\nCont");
      first.Close();
    }
    // A fresh connection answers whatever reaches it.
    Peer fresh = co_await Accept(acceptor);
    if (!co_await fresh.ReadRequest()) co_return;
    ++copies;
    co_await fresh.Write(Answer("fresh"));
    co_await fresh.ClosedWithin(std::chrono::seconds(2));
  });
  ProxyLoop proxy(instance.Target());
  ASSERT_EQ(proxy.Send(http::verb::get).first, 200);
  ASSERT_EQ(first_done_future.wait_for(kStepLimit), std::future_status::ready);

  auto [status, body] = proxy.Send(
      c.method, c.body, c.idempotency_key ? std::optional<std::string>("k1") : std::nullopt);
  EXPECT_EQ(status, c.want_status) << body;
  EXPECT_EQ(copies.load(), c.want_copies);
}

INSTANTIATE_TEST_SUITE_P(Methods, ReplayTest, ::testing::ValuesIn(kReplayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Issue 25: an answer with more than 8 KiB of header lines (nine 1 KB cookies) was a 502.
TEST(ReverseProxyTest, AnswerHeadAsLargeAsARequestHeadPasses) {
  std::string cookies;
  for (int i = 0; cookies.size() < 16 * 1024; ++i) {
    cookies += "Set-Cookie: c" + std::to_string(i) + "=" + std::string(1000, 'v') + "\r\n";
  }
  ASSERT_LT(cookies.size(), kMaxHeaderBytes - 1024);
  ScriptedInstance instance([&](tcp::acceptor& acceptor) -> net::awaitable<void> {
    Peer peer = co_await Accept(acceptor);
    if (!co_await peer.ReadRequest()) co_return;
    co_await peer.Write("HTTP/1.1 200 OK\r\n" + cookies + "Content-Length: 2\r\n\r\nok");
    co_await peer.ClosedWithin(std::chrono::seconds(2));
  });
  ProxyLoop proxy(instance.Target());
  auto [status, body] = proxy.Send(http::verb::get);
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, "ok");
}

// Issue 25: an instance that answers 413 before reading a large upload and closes gave the
// browser a 502 ("Broken pipe"); the answer that was waiting is passed on.
TEST(ReverseProxyTest, AnswerSentBeforeTheBodyWasTakenIsPassedOn) {
  ScriptedInstance instance([&](tcp::acceptor& acceptor) -> net::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) co_return;
    std::string head;
    co_await net::async_read_until(socket, net::dynamic_buffer(head), "\r\n\r\n", kAsTuple);
    co_await net::async_write(
        socket,
        net::buffer(std::string_view("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n"
                                     "Connection: close\r\n\r\ntoo big!")),
        kAsTuple);
    // Closed with most of the body unread: the proxy's writes then fail.
  });
  ProxyLoop proxy(instance.Target());
  auto [status, body] = proxy.Send(http::verb::post, std::string(20 << 20, 'u'));
  EXPECT_EQ(status, 413) << body;
  EXPECT_EQ(body, "too big!");
}

}  // namespace
}  // namespace msup::front
