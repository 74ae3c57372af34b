#include "core/healthcheck.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <future>
#include <list>
#include <thread>
#include <vector>

#include "client/idle_pool.h"
#include "core/name_registry.h"
#include "support/fake_instance.h"
#include "support/loopback_server.h"
#include "support/run_blocking.h"

namespace msup::core {
namespace {

using testing::FakeInstance;
using testing::RunBlocking;
using testing::RunOn;
namespace net = boost::asio;
namespace http = boost::beast::http;

// One body and what decoding it must give. Rows that must fail stop at `decodes`, since the test
// returns before it compares the remaining members; rows that succeed rely on the defaults for
// each field the body doesn't set.
struct DecodeCase {
  const char* name;
  const char* body;
  bool decodes;
  bool ok = false;
  const char* server_id = "";
  const char* server_name = "";
  int64_t drivers = 0;
};

// The integer limit is probed one past the end: 9223372036854775808 is 2^63, while int64_t stops
// at 2^63 - 1. The same kind of oversized number is accepted under an unknown key, because there
// it only has to be well-formed.
const DecodeCase kDecodeCases[] = {
    {"EmptyObject", "{}", true},
    {"ExactKeys", R"({"OK":true,"ServerID":"a","ServerName":"One","NumConnectedDrivers":3})", true,
     true, "a", "One", 3},
    {"KeysIgnoreCase", R"({"ok":true,"SERVERID":"a","servername":"One","numconnecteddrivers":2})",
     true, true, "a", "One", 2},
    {"UnknownKeysIgnored", R"({"OK":true,"Extra":{"x":[1,2]},"Other":null})", true, true},
    {"TrailingDataAfterValueIgnored", R"({"OK":true} trailing)", true, true},
    {"NegativeInteger", R"({"NumConnectedDrivers":-4})", true, false, "", "", -4},
    {"WrongTypeBool", R"({"OK":"yes","ServerID":"a"})", false},
    {"WrongTypeText", R"({"ServerID":5})", false},
    {"FloatIntoInteger", R"({"NumConnectedDrivers":1.5})", false},
    {"IntegerOverflow", R"({"NumConnectedDrivers":9223372036854775808})", false},
    {"NullField", R"({"OK":null})", false},
    {"NullBody", "null", false},
    {"ArrayBody", "[]", false},
    {"HtmlBody", "<html><body>hi</body></html>", false},
    {"EmptyBody", "", false},
    {"TruncatedJson", R"({"OK":tr)", false},
    // Unknown members are syntax only: values no JSON library represents do not matter.
    {"NumberBeyondDoubleInUnknownMember", R"({"Load":1e400,"OK":true,"Min":-1e999})", true, true},
    {"HugeIntegerInUnknownMember", R"({"Big":123456789012345678901234567890123456789,"OK":true})",
     true, true},
    {"LoneSurrogateInUnknownMember", R"({"Note":"\ud800","OK":true,"\udc00":1})", true, true},
    {"NonUtf8InUnknownMember", "{\"Note\":\"\xff\xfe\",\"OK\":true}", true, true},
    {"EscapedKeyMatches", R"({"\u004fK":true,"Server\u0049D":"a"})", true, true, "a"},
    {"DuplicateKeyLastWins", R"({"OK":false,"ok":true})", true, true},
    // ...but they must still be well-formed JSON.
    {"MalformedUnknownArray", R"({"OK":true,"Extra":[1,]})", false},
    {"MalformedUnknownNumber", R"({"OK":true,"Extra":01})", false},
    {"MalformedUnknownLiteral", R"({"OK":true,"Extra":nul})", false},
    {"BadEscapeInUnknownMember", R"({"OK":true,"Extra":"a\qb"})", false},
    {"ControlByteInUnknownString", "{\"OK\":true,\"Extra\":\"a\x01b\"}", false},
    {"UnclosedObject", R"({"OK":true,"Extra":{"a":1})", false},
    {"MissingColon", R"({"OK" true})", false},
    {"SyntaxErrorAfterFieldError", R"({"OK":"yes","Extra":[})", false},
    // Known fields still need their own type, whatever else the body holds.
    {"NumberBeyondDoubleInIntegerField", R"({"NumConnectedDrivers":1e400})", false},
    {"ExponentIntoInteger", R"({"NumConnectedDrivers":1e2})", false},
    {"ObjectIntoText", R"({"ServerName":{"a":"b"}})", false},
};

class DecodeHealthCheckTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeHealthCheckTest, Decodes) {
  const DecodeCase& c = GetParam();
  auto got = DecodeHealthCheck(c.body);
  // This must be an assertion that ends the test: were a body expected to decode and didn't, the
  // reads of `got->` below would access a missing value.
  ASSERT_EQ(got.has_value(), c.decodes) << c.body;
  if (!got) return;
  EXPECT_EQ(got->OK, c.ok);
  EXPECT_EQ(got->ServerID, c.server_id);
  EXPECT_EQ(got->ServerName, c.server_name);
  EXPECT_EQ(got->NumConnectedDrivers, c.drivers);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
// The last argument turns each row's name into the test name, so row names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Bodies, DecodeHealthCheckTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return info.param.name; });

// Skipping an unknown member must not use call stack in proportion to its nesting: 200000 open
// arrays would exhaust a typical thread stack if each level were a recursive call.
TEST(DecodeHealthCheck, SkipsDeeplyNestedUnknownMembers) {
  const size_t depth = 200000;
  std::string body =
      R"({"Deep":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"Objects":)";
  // Objects are nested 200000 / 10 = 20000 deep around the value 1. OK comes after both deep
  // members, so it is read only if the skipping ended at exactly the right bracket.
  for (size_t i = 0; i < depth / 10; ++i) body += R"({"a":)";
  body += "1" + std::string(depth / 10, '}') + R"(,"OK":true})";
  auto got = DecodeHealthCheck(body);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->OK);
  // Here 200000 arrays are opened and the first closing character is a brace, so the mismatch has
  // to be noticed at full depth and reported as an error.
  EXPECT_FALSE(DecodeHealthCheck(R"({"Deep":)" + std::string(depth, '[') + "}"));
}

// Messages are compared whole, so any rewording in the decoder breaks this test. The cases
// separate a wrong type in a known field, a wrong top-level value, a bad character with its
// zero-based offset, and input that ends inside a literal.
TEST(DecodeHealthCheck, ErrorsNameTheProblem) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"OK":"yes"})",
       "json: cannot unmarshal string into field HealthCheckResponse.OK of type bool"},
      {R"({"NumConnectedDrivers":1.5})",
       "json: cannot unmarshal number into field HealthCheckResponse.NumConnectedDrivers of type "
       "int64"},
      {"null", "json: cannot unmarshal null into value of type HealthCheckResponse"},
      {"<html>", "json: invalid character '<' looking for beginning of value at offset 0"},
      {R"({"OK":tr)", "json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto got = DecodeHealthCheck(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Issue 25: a 4 MB ServerName was copied into every rewritten page of every instance.
TEST(DecodeHealthCheck, NameOrIdentifierOverItsBoundFails) {
  auto body = [](const char* key, size_t size) {
    return fmt::format(R"({{"OK":true,"{}":"{}"}})", key, std::string(size, 'n'));
  };
  EXPECT_TRUE(DecodeHealthCheck(body("ServerName", kMaxServerNameBytes)));
  EXPECT_TRUE(DecodeHealthCheck(body("ServerID", kMaxServerIdBytes)));
  auto name = DecodeHealthCheck(body("ServerName", kMaxServerNameBytes + 1));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "healthcheck: ServerName of 1025 bytes, more than 1024");
  EXPECT_FALSE(DecodeHealthCheck(body("serverid", kMaxServerIdBytes + 1)));
}

// Each value differs from what an absent key would leave, so a field the decoder forgot shows up.
// OK, ServerID, ServerName and NumConnectedDrivers are in the body too, but their values are
// compared in the table test above.
TEST(DecodeHealthCheck, ReadsEveryField) {
  auto got = DecodeHealthCheck(R"({
    "OK": true, "Version": "v1.2", "IsHosted": true, "OS": "linux", "NumCPU": 8, "Uptime": "1h",
    "AssettoIsInstalled": true, "StrackerIsInstalled": true, "CarDirectoryIsWritable": true,
    "TrackDirectoryIsWritable": true, "WeatherDirectoryIsWritable": true,
    "SetupsDirectoryIsWritable": true, "ConfigDirectoryIsWritable": true,
    "ResultsDirectoryIsWritable": true, "ServerName": "n", "ServerID": "i",
    "EventInProgress": true, "EventIsCritical": true, "EventIsChampionship": true,
    "EventIsRaceWeekend": true, "EventIsPractice": true, "NumConnectedDrivers": 5,
    "MaxClientsOverride": 12})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Version, "v1.2");
  EXPECT_TRUE(got->IsHosted);
  EXPECT_EQ(got->OS, "linux");
  EXPECT_EQ(got->NumCPU, 8);
  EXPECT_EQ(got->Uptime, "1h");
  EXPECT_TRUE(got->AssettoIsInstalled && got->StrackerIsInstalled && got->CarDirectoryIsWritable &&
              got->TrackDirectoryIsWritable && got->WeatherDirectoryIsWritable &&
              got->SetupsDirectoryIsWritable && got->ConfigDirectoryIsWritable &&
              got->ResultsDirectoryIsWritable);
  EXPECT_TRUE(got->EventInProgress && got->EventIsCritical && got->EventIsChampionship &&
              got->EventIsRaceWeekend && got->EventIsPractice);
  EXPECT_EQ(got->MaxClientsOverride, 12);
}

std::string Url(const FakeInstance& instance) { return "http://" + instance.Address(); }

// Shared by the tests below and never cleared. A test that looks up a name needs a server id no
// other test registers, or it could see a leftover entry.
NameRegistry names;

Result<HealthCheckResponse> Poll(const std::string& proxy_address) {
  return RunBlocking(Healthcheck(proxy_address, names, nullptr, kHealthPollTimeout));
}

// The status code doesn't decide the outcome: a 500 answer with a decodable body counts as a
// successful poll and its name is registered.
TEST(Healthcheck, Status500WithJsonBodySucceedsAndRegistersName) {
  FakeInstance instance(http::status::internal_server_error, "application/json",
                        R"({"OK":true,"ServerID":"hc-500","ServerName":"Five Hundred"})");
  auto health = Poll(Url(instance));
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_TRUE(health->OK);
  EXPECT_EQ(names.Lookup("hc-500"), "Five Hundred");
}

TEST(Healthcheck, AsksForHealthcheckJson) {
  // Declared before the instance so that it outlives the handler, which writes to it by reference.
  std::string target;
  FakeInstance instance([&target](const http::request<http::string_body>& request) {
    target = std::string(request.target());
    http::response<http::string_body> response{http::status::ok, 11};
    response.body() = "{}";
    return response;
  });
  auto health = Poll(Url(instance));
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(target, "/healthcheck.json");
  EXPECT_EQ(instance.RequestCount(), 1);
}

TEST(Healthcheck, HtmlAnswerFailsAndLeavesRegistryAlone) {
  FakeInstance instance(http::status::ok, "text/html; charset=utf-8",
                        "<html><body>ServerID hc-html</body></html>");
  auto health = Poll(Url(instance));
  EXPECT_FALSE(health);
  // nullopt means the id was never registered, which differs from an id registered with an empty
  // name.
  EXPECT_EQ(names.Lookup("hc-html"), std::nullopt);
}

TEST(Healthcheck, RefusedConnectionFails) {
  unsigned short port;
  {
    // The inner scope destroys this server before the poll. Its port was valid a moment ago and
    // now has no listener, so connecting is refused instead of timing out.
    FakeInstance closed(http::status::ok, "application/json", "{}");
    port = closed.Port();
  }
  auto health = Poll("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(health);
  EXPECT_NE(health.error().message().find("refused"), std::string::npos)
      << health.error().message();
}

TEST(Healthcheck, LaterPollOverwritesName) {
  std::atomic<int> calls{0};
  FakeInstance instance([&calls](const http::request<http::string_body>&) {
    http::response<http::string_body> response{http::status::ok, 11};
    // The first request makes the counter 1 and gets "Before"; the second makes it 2 and gets
    // "After". The counter is atomic because the handler need not run on the test's thread.
    response.body() = ++calls == 1 ? R"({"ServerID":"hc-rename","ServerName":"Before"})"
                                   : R"({"ServerID":"hc-rename","ServerName":"After"})";
    return response;
  });
  ASSERT_TRUE(Poll(Url(instance)));
  EXPECT_EQ(names.Lookup("hc-rename"), "Before");
  ASSERT_TRUE(Poll(Url(instance)));
  EXPECT_EQ(names.Lookup("hc-rename"), "After");
}

TEST(Healthcheck, TwoInstancesWithOneIdLastPollWins) {
  FakeInstance first(http::status::ok, "application/json",
                     R"({"ServerID":"hc-shared","ServerName":"First"})");
  FakeInstance second(http::status::ok, "application/json",
                      R"({"ServerID":"hc-shared","ServerName":"Second"})");
  // Polled in the opposite order to construction, so the expected "First" can only come from the
  // order of the polls.
  ASSERT_TRUE(Poll(Url(second)));
  ASSERT_TRUE(Poll(Url(first)));
  EXPECT_EQ(names.Lookup("hc-shared"), "First");
}

// A missing id is no error: the poll succeeds and still makes an entry, so the lookup gives a name
// and not nullopt.
TEST(Healthcheck, EmptyObjectMapsEmptyIdToEmptyName) {
  FakeInstance instance(http::status::ok, "application/json", "{}");
  auto health = Poll(Url(instance));
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_FALSE(health->OK);
  EXPECT_EQ(names.Lookup(""), "");
}

TEST(Healthcheck, FollowsRedirectsWithinTheInstance) {
  FakeInstance instance([](const http::request<http::string_body>& request) {
    if (request.target() == "/healthcheck.json") {
      http::response<http::string_body> response{http::status::found, 11};
      response.set(http::field::location, "/moved/health.json");
      return response;
    }
    http::response<http::string_body> response{http::status::ok, 11};
    response.body() = R"({"OK":true,"ServerID":"hc-redirected"})";
    return response;
  });
  auto health = Poll(Url(instance));
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->ServerID, "hc-redirected");
  EXPECT_EQ(instance.RequestCount(), 2);
}

// Issue 25: an instance redirected its health check to another port of the host, and the
// supervisor requested that port's admin page and showed its answer as the instance's name.
TEST(Healthcheck, RedirectToAnotherAddressFailsWithoutRequestingIt) {
  FakeInstance elsewhere(http::status::ok, "application/json",
                         R"({"OK":true,"ServerID":"hc-elsewhere","ServerName":"Other"})");
  const std::string locations[] = {
      Url(elsewhere) + "/internal/admin?action=x",
      "//" + elsewhere.Address() + "/healthcheck.json",
  };
  for (const auto& location : locations) {
    SCOPED_TRACE(location);
    FakeInstance redirecting([location](const http::request<http::string_body>&) {
      http::response<http::string_body> response{http::status::found, 11};
      response.set(http::field::location, location);
      return response;
    });
    auto health = Poll(Url(redirecting));
    ASSERT_FALSE(health);
    EXPECT_NE(health.error().message().find("not followed"), std::string::npos)
        << health.error().message();
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0);
  EXPECT_EQ(names.Lookup("hc-elsewhere"), std::nullopt);
}

// Issue 25: a poll's answer could be 8 MB, and the pages that waited for it held it.
TEST(Healthcheck, AnswerOverTheLimitFails) {
  const std::string padding(kMaxHealthAnswerBytes, ' ');
  FakeInstance instance(http::status::ok, "application/json",
                        R"({"OK":true,"ServerID":"hc-big")" + padding + "}");
  auto health = Poll(Url(instance));
  ASSERT_FALSE(health);
  EXPECT_NE(health.error().message().find("body limit"), std::string::npos)
      << health.error().message();
  EXPECT_EQ(names.Lookup("hc-big"), std::nullopt);
}

// Issue 25: an instance answering each poll with a new identifier grew the registry by one
// entry per poll, kept after it behaved again.
TEST(Healthcheck, NewIdentifierWithEveryPollKeepsTheRegistryBounded) {
  std::atomic<int> polls{0};
  FakeInstance churning([&polls](const http::request<http::string_body>&) {
    http::response<http::string_body> response{http::status::ok, 11};
    response.body() = fmt::format(R"({{"ServerID":"churn-{}","ServerName":"Churn"}})", ++polls);
    return response;
  });
  FakeInstance steady(http::status::ok, "application/json",
                      R"({"ServerID":"hc-steady","ServerName":"Steady"})");
  NameRegistry registry;
  ASSERT_TRUE(RunBlocking(Healthcheck(Url(steady), registry, nullptr, kHealthPollTimeout)));
  for (int i = 0; i < 1000; ++i) {
    auto health = RunBlocking(Healthcheck(Url(churning), registry, nullptr, kHealthPollTimeout));
    ASSERT_TRUE(health) << health.error().message();
  }
  EXPECT_EQ(registry.Size(), NameRegistry::kMaxIdsPerInstance + 1);
  EXPECT_EQ(registry.Lookup("churn-1000"), "Churn");
  EXPECT_EQ(registry.Lookup("churn-1"), std::nullopt);
  EXPECT_EQ(registry.Lookup("hc-steady"), "Steady") << "another instance's name stays";
}

TEST(Healthcheck, StopsAfterTenRedirects) {
  FakeInstance looping([](const http::request<http::string_body>&) {
    http::response<http::string_body> response{http::status::temporary_redirect, 11};
    response.set(http::field::location, "/healthcheck.json");
    return response;
  });
  auto health = Poll(Url(looping));
  ASSERT_FALSE(health);
  // The original request plus ten followed redirects make 11. The eleventh answer is yet another
  // redirect, and the poll fails instead of following it. The relative location keeps all of these
  // requests on the same server.
  EXPECT_EQ(looping.RequestCount(), 11);
}

// ---- Kept-alive connections ----

// An instance's HTTP server on loopback that counts the connections it accepts. It answers
// every request with a health record, keeping the connection open or closing it after the
// answer with "Connection: close"; it can drop every open connection on request, and can send a
// whole second answer of its own after each answer, as an instance out of step would.
class CountingInstance {
 public:
  explicit CountingInstance(bool keep_alive, bool stray_answer = false)
      : keep_alive_(keep_alive),
        stray_answer_(stray_answer),
        server_([this](tcp::socket socket) { return Serve(std::move(socket)); }) {}

  std::string Url() const { return "http://" + server_.Address(); }
  std::string Origin() const { return server_.Address(); }
  int Accepted() const { return server_.Connections(); }
  // Stray answers sent so far.
  int StraySent() const { return stray_sent_.load(); }

  // Closes every open connection, as an instance does with idle ones, and returns when done.
  void DropConnections() {
    std::promise<void> done;
    net::post(server_.executor(), [&] {
      for (tcp::socket* socket : sockets_) {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  using tcp = net::ip::tcp;

  // The doubled braces are fmt escapes for literal ones. prepare_payload sets the content length,
  // which tells the client where the body ends without waiting for the connection to close; reuse
  // depends on that.
  static http::response<http::string_body> Answer(std::string_view id, bool keep_alive) {
    http::response<http::string_body> response{http::status::ok, 11};
    response.body() = fmt::format(R"({{"OK":true,"ServerID":"{}","ServerName":"Kept"}})", id);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return response;
  }

  // Each connection's socket lives in its session, which the server's loop destroys with itself;
  // sockets_ names it meanwhile.
  net::awaitable<void> Serve(tcp::socket socket) {
    sockets_.push_back(&socket);
    struct Forget {
      std::list<tcp::socket*>& list;
      tcp::socket* socket;
      ~Forget() { list.remove(socket); }
    } forget{sockets_, &socket};
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [read_ec, read_n] =
          co_await http::async_read(socket, buffer, request, net::as_tuple(net::use_awaitable));
      if (read_ec) co_return;
      auto response = Answer("hc-kept", keep_alive_);
      auto [write_ec, write_n] =
          co_await http::async_write(socket, response, net::as_tuple(net::use_awaitable));
      if (write_ec || !keep_alive_) co_return;
      if (stray_answer_) {
        // Later than the answer, so that the poll has taken it and let the connection go idle.
        net::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
        auto stray = Answer("hc-stray", true);
        auto [stray_ec, stray_n] =
            co_await http::async_write(socket, stray, net::as_tuple(net::use_awaitable));
        if (stray_ec) co_return;
        ++stray_sent_;
      }
    }
  }

  const bool keep_alive_;
  const bool stray_answer_;
  std::list<tcp::socket*> sockets_;  // on the server's thread only
  std::atomic<int> stray_sent_{0};
  // Last: stopped first, while what its connections use still exists.
  testing::LoopbackServer server_;
};

// Runs `loop` until `done` holds or `bound` has passed; gives `done`.
template <class Condition>
bool RunUntil(net::io_context& loop, Condition done,
              std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    // An io_context that runs out of work stops, and then run_one_for returns at once without
    // running handlers added later; restart() clears that state.
    if (loop.stopped()) loop.restart();
    // The short limit lets the condition and the deadline be checked again even when no handler
    // becomes ready.
    loop.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct KeepAliveCase {
  const char* name;
  bool keep_alive;    // the instance keeps connections open
  bool drop_between;  // the instance closes them between the two polls
  bool stray_answer;  // the instance sends an answer nobody asked for after each answer
  bool run_between;   // the event loop runs between the polls, so the idle watch can act
  int accepted;       // connections the two polls open
  size_t idle;        // connections kept afterwards
};

// `accepted` is 1 when the second poll reuses the first connection and 2 when it must open
// another. `idle` is then 1 for the connection kept after the second poll, or 0 when the instance
// announces that it will close.
const KeepAliveCase kKeepAliveCases[] = {
    {"SecondPollReusesTheConnection", true, false, false, false, 1, 1},
    {"IdleConnectionStaysWhileQuiet", true, false, false, true, 1, 1},
    {"ClosedIdleConnectionIsNotHandedOut", true, true, false, false, 2, 1},
    {"ClosedIdleConnectionIsClosedByTheWatch", true, true, false, true, 2, 1},
    {"StrayAnswerIsFoundAtTake", true, false, true, false, 2, 1},
    {"StrayAnswerIsFoundByTheWatch", true, false, true, true, 2, 1},
    {"ConnectionCloseIsNotKept", false, false, false, false, 2, 0},
};

class KeptAliveTest : public ::testing::TestWithParam<KeepAliveCase> {};

// Both polls run on one event loop, the pool's. An idle connection that became readable (the
// instance closed it or sent bytes) is never handed to the next poll, which then gets its own
// answer, not the stray one.
TEST_P(KeptAliveTest, PollsThroughThePool) {
  const KeepAliveCase& c = GetParam();
  CountingInstance instance(c.keep_alive, c.stray_answer);
  net::io_context loop;
  client::IdlePool pool(loop.get_executor(), kHealthPoolLimits);
  auto first = RunOn(loop, Healthcheck(instance.Url(), names, &pool, kHealthPollTimeout));
  ASSERT_TRUE(first) << first.error().message();
  if (c.drop_between) instance.DropConnections();
  if (c.stray_answer) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (instance.StraySent() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(instance.StraySent(), 1);
  }
  if (c.run_between) {
    const bool readable = c.drop_between || c.stray_answer;
    // The watch closes a readable connection without any poll; a quiet one stays (given a
    // moment to show it).
    auto bound = readable ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(200);
    EXPECT_EQ(RunUntil(
                  loop, [&] { return pool.IdleCount() == 0; }, bound),
              readable);
  }
  auto second = RunOn(loop, Healthcheck(instance.Url(), names, &pool, kHealthPollTimeout));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ServerID, "hc-kept");
  EXPECT_EQ(instance.Accepted(), c.accepted);
  EXPECT_EQ(pool.IdleCount(), c.idle);
}

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Connections, KeptAliveTest, ::testing::ValuesIn(kKeepAliveCases),
                         [](const auto& info) { return info.param.name; });

// A poll on another event loop than the pool's opens a connection of its own and leaves the
// pool alone: a pool's connections never serve another loop.
TEST(HealthConnectionPool, PollOnAnotherLoopDoesNotUseThePool) {
  CountingInstance instance(true);
  net::io_context loop;
  client::IdlePool pool(loop.get_executor(), kHealthPoolLimits);
  ASSERT_TRUE(RunOn(loop, Healthcheck(instance.Url(), names, &pool, kHealthPollTimeout)));
  ASSERT_EQ(pool.IdleCount(), 1u);
  net::io_context other;
  ASSERT_TRUE(RunOn(other, Healthcheck(instance.Url(), names, &pool, kHealthPollTimeout)));
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(instance.Accepted(), 2);
}

// The pool keeps at most its limit of idle connections per instance.
TEST(HealthConnectionPool, KeepsAtMostTheLimit) {
  CountingInstance instance(true);
  net::io_context loop;
  client::PoolLimits two = kHealthPoolLimits;
  two.max_idle = 2;
  client::IdlePool pool(loop.get_executor(), two);
  constexpr int kAtOnce = 4;
  int done = 0;
  for (int k = 0; k < kAtOnce; ++k) {
    net::co_spawn(loop, Healthcheck(instance.Url(), names, &pool, kHealthPollTimeout),
                  [&done](std::exception_ptr failure, Result<HealthCheckResponse> health) {
                    if (!failure && health) ++done;
                  });
  }
  ASSERT_TRUE(RunUntil(loop, [&] { return done == kAtOnce; }));
  EXPECT_EQ(instance.Accepted(), kAtOnce);
  EXPECT_EQ(pool.IdleCount(), 2u);
}

// A kept-alive connection is closed once it has carried its number of exchanges, and once it has
// idled for the idle timeout (by the pool's timer, without any poll); the next poll then dials.
TEST(HealthConnectionPool, RetiresConnectionsByExchangesAndByIdleTime) {
  struct Case {
    const char* name;
    uint32_t max_exchanges;
    std::chrono::milliseconds idle_timeout;
    int polls;               // one after the other
    bool idle_until_closed;  // before the last poll
    int accepted;
  };
  const Case cases[] = {
      {"three exchanges each", 3, std::chrono::milliseconds(60000), 7, false, 3},
      {"closed after idling", 1000, std::chrono::milliseconds(50), 2, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingInstance instance(true);
    net::io_context loop;
    client::PoolLimits limits = kHealthPoolLimits;
    limits.max_exchanges = c.max_exchanges;
    limits.idle_timeout = c.idle_timeout;
    client::IdlePool pool(loop.get_executor(), limits);
    for (int k = 0; k < c.polls; ++k) {
      if (c.idle_until_closed && k == c.polls - 1) {
        EXPECT_TRUE(RunUntil(loop, [&] { return pool.IdleCount() == 0; }));
      }
      ASSERT_TRUE(RunOn(loop, Healthcheck(instance.Url(), names, &pool, kHealthPollTimeout)));
    }
    EXPECT_EQ(instance.Accepted(), c.accepted);
  }
}

}  // namespace
}  // namespace msup::core
