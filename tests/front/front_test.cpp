// The front end to end: a real listener, real forwarding proxies and fake instances on loopback.
#include "front/front.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/server.h"
#include "front/page_step.h"
#include "sessions/cookie_store.h"
#include "support/fake_instance.h"
#include "support/loopback_server.h"
#include "support/roomy_disk.h"

namespace msup::front {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using msup::testing::FakeInstance;
using net::ip::tcp;

// Generous: under Wine on a busy machine, forwarding a body of a few MiB takes 20 s.
constexpr auto kClientTimeout = std::chrono::seconds(90);
constexpr const char* kSessionKey = "front-test-session-key";

using Message = http::request<http::string_body>;
using Answer = http::response<http::string_body>;

// Sends one request to `address` on a fresh connection; nothing when the exchange fails or
// takes longer than kClientTimeout. `on_header`, when given, is called once the answer's header
// has arrived.
std::optional<Answer> Fetch(const std::string& address, Message request,
                            std::function<void()> on_header = nullptr) {
  net::io_context ioc;
  std::optional<Answer> answer;
  auto colon = address.rfind(':');
  request.version(11);
  if (request.count(http::field::host) == 0) request.set(http::field::host, "front.test");
  request.prepare_payload();
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        constexpr auto as_tuple = net::as_tuple(net::use_awaitable);
        beast::tcp_stream stream(co_await net::this_coro::executor);
        stream.expires_after(kClientTimeout);
        tcp::endpoint endpoint(net::ip::make_address(address.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
        auto [cec] = co_await stream.async_connect(endpoint, as_tuple);
        if (cec) co_return;
        auto [wec, wn] = co_await http::async_write(stream, request, as_tuple);
        if (wec) co_return;
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        if (request.method() == http::verb::head) parser.skip(true);
        if (on_header) {
          auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, as_tuple);
          if (hec) co_return;
          on_header();
        }
        auto [rec, rn] = co_await http::async_read(stream, buffer, parser, as_tuple);
        if (!rec) answer = parser.release();
      },
      net::detached);
  ioc.run_for(kClientTimeout + std::chrono::seconds(1));
  return answer;
}

Message Get(std::string target) { return Message(http::verb::get, target, 11); }

// The "server" value of the current-server cookie an answer sets, or -1 without one.
int64_t CookieServer(const Answer& answer) {
  auto it = answer.find(http::field::set_cookie);
  if (it == answer.end()) return -1;
  std::string_view cookie = it->value();
  cookie = cookie.substr(0, cookie.find(';'));
  auto store = sessions::NewCookieStore({kSessionKey});
  sessions::Registry registry({std::string(cookie)});
  auto session = store.Get(registry, "current-server");
  if (!session || (*session)->load_error) return -2;
  auto value = (*session)->Values.find("server");
  if (value == (*session)->Values.end()) return -3;
  return std::get<int64_t>(value->second);
}

// A Cookie header value holding the current-server selection `n`.
std::string CookieFor(int64_t n) {
  auto store = sessions::NewCookieStore({kSessionKey});
  sessions::Session session;
  session.name = "current-server";
  session.Options = store.Options;
  session.Values["server"] = n;
  auto set_cookie = store.Save(session);
  EXPECT_TRUE(set_cookie);
  std::string text = *set_cookie;
  return text.substr(0, text.find(';'));
}

struct Seen {
  int instance;
  std::string method;
  std::string target;
  std::string body;
  http::fields headers;
};

// Instances on loopback answering "instance N" with a status per path (200 by default), and a
// front forwarding to them on its own io_context with two threads.
class FrontTest : public ::testing::Test {
 protected:
  void StartInstances(int count) {
    for (int k = 0; k < count; ++k) {
      int i = static_cast<int>(servers_.size());
      fakes_.push_back(std::make_unique<FakeInstance>(
          [this, i](const Message& req) { return Answer_(i, req); }));
      auto server = core::NewServer(ioc_.get_executor(),
                                    {i, {}, "http://" + fakes_.back()->Address()}, names_);
      ASSERT_TRUE(server) << server.error().message();
      servers_.push_back(std::move(*server));
    }
  }

  // An instance whose address refuses connections.
  void AddUnreachableInstance() {
    unsigned short port;
    {
      net::io_context probe;
      tcp::acceptor acceptor(probe, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
      port = acceptor.local_endpoint().port();
    }
    auto server = core::NewServer(
        ioc_.get_executor(),
        {static_cast<int64_t>(servers_.size()), {}, "http://127.0.0.1:" + std::to_string(port)},
        names_);
    ASSERT_TRUE(server) << server.error().message();
    servers_.push_back(std::move(*server));
  }

  // An instance at `address` ("ip:port"), added after those of StartInstances.
  void AddInstanceAt(const std::string& address) {
    auto server =
        core::NewServer(ioc_.get_executor(),
                        {static_cast<int64_t>(servers_.size()), {}, "http://" + address}, names_);
    ASSERT_TRUE(server) << server.error().message();
    servers_.push_back(std::move(*server));
  }

  void StartFront(FrontOptions options = {}) {
    options.hostname = "127.0.0.1:0";
    // Only the tests of disk space read a disk of their own making; the rest never the real one.
    if (auto* probe = options.space_probe.target<Result<platform::DiskSpace> (*)()>();
        probe != nullptr && *probe == &platform::TempFolderSpace) {
      options.space_probe = msup::testing::RoomyDisk;
    }
    options.session_key = kSessionKey;
    auto front = Front::Listen(ioc_.get_executor(), servers_, names_, options);
    ASSERT_TRUE(front) << front.error().message();
    front_ = std::move(*front);
    net::co_spawn(ioc_, front_->Serve(), [](std::exception_ptr, Error) {});
    StartThreads();
  }

  void StartThreads() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  void SetStatus(int instance, const std::string& path, int status) {
    std::lock_guard lock(mu_);
    statuses_[{instance, path}] = status;
  }
  void SetAnswer(std::function<void(int, const Message&, Answer&)> shape) {
    std::lock_guard lock(mu_);
    shape_ = std::move(shape);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<int> Order() {
    std::vector<int> order;
    for (const auto& s : Requests()) order.push_back(s.instance);
    return order;
  }
  std::optional<Answer> Send(Message request) {
    return Fetch(front_->Address(), std::move(request));
  }

  net::io_context ioc_;
  core::NameRegistry names_;
  core::InstanceList servers_;
  std::unique_ptr<Front> front_;
  std::vector<core::InstanceList> lists_;
  std::vector<std::unique_ptr<Front>> fronts_;

 private:
  Answer Answer_(int i, const Message& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(
        {i, std::string(req.method_string()), std::string(req.target()), req.body(), req.base()});
    std::string path(req.target().substr(0, req.target().find('?')));
    int status = 200;
    if (auto it = statuses_.find({i, path}); it != statuses_.end()) status = it->second;
    Answer answer(static_cast<http::status>(status), 11);
    answer.set(http::field::content_type, "text/plain");
    answer.set("X-Instance", std::to_string(i));
    answer.body() = "instance " + std::to_string(i);
    if (shape_) shape_(i, req, answer);
    return answer;
  }

  std::mutex mu_;
  std::map<std::pair<int, std::string>, int> statuses_;      // Guarded by mu_.
  std::function<void(int, const Message&, Answer&)> shape_;  // Guarded by mu_.
  std::vector<Seen> seen_;                                   // Guarded by mu_.
  std::vector<std::unique_ptr<FakeInstance>> fakes_;

 protected:
  std::vector<std::jthread> threads_;
};

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  int64_t cookie;                                           // -1: no cookie
  std::vector<std::tuple<int, const char*, int>> statuses;  // instance, path, status
  int want_status;
  int want_instance;            // X-Instance of the answer; -1 when no instance answered
  int64_t want_cookie;          // -1: no Set-Cookie
  std::vector<int> want_order;  // instances asked, in order
  const char* body = "";
};

const RouteCase kRouteCases[] = {
    {"QuerySelectsAndSetsCookie", "GET", "/events?server=2", -1, {}, 200, 2, 2, {2}},
    {"QueryAboveRangeIsZero", "GET", "/events?server=5", -1, {}, 200, 0, 0, {0}},
    {"QueryNegativeIsZero", "GET", "/events?server=-1", 2, {}, 200, 0, 0, {0}},
    {"QueryRefreshesCookie", "GET", "/?server=1", 1, {}, 200, 1, 1, {1}},
    {"QueryNotANumberIs400", "GET", "/?server=abc", 1, {}, 400, -1, -1, {}},
    {"EmptyQueryUsesCookie", "GET", "/?server=", 1, {}, 200, 1, -1, {1}},
    {"NoQueryNoCookie", "GET", "/", -1, {}, 200, 0, -1, {0}},
    {"CookieOutOfRangeIsZero", "GET", "/", 4, {}, 200, 0, -1, {0}},
    {"RetryFindsThirdInstance",
     "GET",
     "/events/abc",
     -1,
     {{0, "/events/abc", 404}, {1, "/events/abc", 404}},
     200,
     2,
     2,
     {0, 1, 2}},
    {"RetryFromOneAsksZeroThenTwo",
     "GET",
     "/events/abc",
     1,
     {{0, "/events/abc", 404}, {1, "/events/abc", 404}, {2, "/events/abc", 404}},
     404,
     1,
     -1,
     {1, 0, 2}},
    {"RetryAcceptsAnErrorStatus",
     "GET",
     "/x",
     -1,
     {{0, "/x", 404}, {1, "/x", 500}},
     500,
     1,
     1,
     {0, 1}},
    {"ResultsRedirectsEverywhereServesCurrent",
     "GET",
     "/results/x",
     -1,
     {{0, "/results/x", 302}, {1, "/results/x", 302}, {2, "/results/x", 302}},
     302,
     0,
     -1,
     {0, 1, 2}},
    {"ResultsRetryNeeds200",
     "GET",
     "/results/x",
     -1,
     {{0, "/results/x", 404}, {1, "/results/x", 302}},
     200,
     2,
     2,
     {0, 1, 2}},
    {"RedirectOfOrdinaryPageNotRetried", "GET", "/x", -1, {{0, "/x", 302}}, 302, 0, -1, {0}},
    {"ContentIsNotRetried",
     "GET",
     "/content/cars/a.png",
     -1,
     {{0, "/content/cars/a.png", 404}},
     404,
     0,
     -1,
     {0}},
    {"PostBodyReplayedOnRetry",
     "POST",
     "/api/save",
     -1,
     {{0, "/api/save", 404}},
     200,
     1,
     1,
     {0, 1},
     "payload"},
    {"PostSetServerIsForwarded", "POST", "/set-server?server=2", -1, {}, 200, 2, 2, {2}, "x"},
    {"UnknownMethodIs405", "BREW", "/", -1, {}, 405, -1, -1, {}},
    // The status paths are the front's own (the test's client is on loopback): no instance is
    // asked and no current server chosen.
    {"StatusPageIsTheFronts", "GET", "/multiserver/", -1, {}, 200, -1, -1, {}},
    {"StatusJsonIsTheFronts", "GET", "/multiserver/status.json?server=2", 1, {}, 200, -1, -1, {}},
    {"MetricsAreTheFronts", "GET", "/multiserver/metrics", -1, {}, 200, -1, -1, {}},
    {"StatusPathsAreReadOnly", "POST", "/multiserver/metrics", -1, {}, 405, -1, -1, {}, "x"},
    {"UnknownStatusPathIs404", "GET", "/multiserver/x", -1, {}, 404, -1, -1, {}},
    {"PrefixWithoutSlashIsForwarded", "GET", "/multiserver", -1, {}, 200, 0, -1, {0}},
};

class RouteTest : public FrontTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, Routes) {
  const RouteCase& c = GetParam();
  StartInstances(3);
  StartFront();
  for (auto [instance, path, status] : c.statuses) SetStatus(instance, path, status);
  Message request;
  request.method_string(c.method);
  request.target(c.target);
  request.version(11);
  if (c.cookie >= 0) request.set(http::field::cookie, CookieFor(c.cookie));
  request.body() = c.body;
  auto answer = Send(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), c.want_status);
  if (c.want_instance >= 0) {
    EXPECT_EQ((*answer)["X-Instance"], std::to_string(c.want_instance));
  } else {
    EXPECT_EQ(answer->count("X-Instance"), 0u);
  }
  EXPECT_EQ(CookieServer(*answer), c.want_cookie);
  EXPECT_EQ(Order(), c.want_order);
  for (const auto& seen : Requests()) {
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body) << "instance " << seen.instance;
  }
  if (c.want_status == 400) {
    EXPECT_EQ(answer->body(), "Bad Request\n");
  }
  if (c.want_status == 405) {
    EXPECT_EQ(answer->body(), "");
  }
}

// A client outside the allowed networks is forwarded as for any path, unless it has the token.
TEST_F(FrontTest, StatusPathsOutsideTheAllowedNetworksAreForwarded) {
  StartInstances(3);
  FrontOptions options;
  options.status_access = StatusAccess({*ParseNetwork("192.0.2.0/24")}, "tok");
  StartFront(options);
  Message request;
  request.method(http::verb::get);
  request.target("/multiserver/status.json");
  request.version(11);
  request.set("X-Forwarded-For", "192.0.2.9");
  auto forwarded = Send(request);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ((*forwarded)["X-Instance"], "0");
  EXPECT_EQ(Order(), std::vector<int>{0});

  request.set(http::field::authorization, "Bearer tok");
  auto answered = Send(request);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->result_int(), 200);
  EXPECT_EQ(answered->count("X-Instance"), 0u);
  EXPECT_NE(answered->body().find("\"instances\""), std::string::npos);
  EXPECT_EQ(Order(), std::vector<int>{0});  // nothing more asked
}

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Requests, RouteTest, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SetServerCase {
  const char* name;
  const char* query;
  int want_status;
  const char* want_location;
  int64_t want_cookie;
};

const SetServerCase kSetServerCases[] = {
    {"ResultsPageBecomesResults", "server=1&url=%2Fresults%2F2021_3_1_RACE.json", 307, "/results",
     1},
    {"MissingUrlIsRoot", "server=1", 307, "/", 1},
    {"KeepsPathAndQuery", "server=0&url=%2Fevents%3Fx%3D1", 307, "/events?x=1", 0},
    {"NoRangeCheck", "server=7&url=%2Fevents", 307, "/events", 7},
    {"OtherSchemeIsRoot", "server=1&url=http%3A%2F%2Fevil.example%2Fx", 307, "/", 1},
    {"JavascriptIsRoot", "server=1&url=javascript:alert(1)", 307, "/", 1},
    {"ProtocolRelativeIsRoot", "server=1&url=%2F%2Fevil.example", 307, "/", 1},
    {"SlashBackslashIsRoot", "server=1&url=%2F%5Cevil.example", 307, "/", 1},
    {"BackslashRelativeIsRoot", "server=1&url=%5Cevil.example", 307, "/", 1},
    {"RelativeResolvedAndCleaned", "server=1&url=events%2F..%2Fchampionships%2F", 307,
     "/championships/", 1},
    {"DotDotStaysOnSite", "server=1&url=..%2F..%2Fx", 307, "/x", 1},
    {"MissingServerIs400", "url=%2F", 400, "", -1},
    {"EmptyServerIs400", "server=&url=%2F", 400, "", -1},
    {"TextServerIs400", "server=one", 400, "", -1},
    // A Location carries no blank and no byte outside ASCII; valid escapes stay as they are.
    {"BlankIsEscaped", "server=1&url=%2Fa+b", 307, "/a%20b", 1},
    {"EscapedBlankIsEscapedOnce", "server=1&url=%2Fa%2520b%3Fq%3Dx+y", 307, "/a%20b?q=x%20y", 1},
    {"NonAsciiIsEscaped", "server=1&url=%2F%25C3%25A9t%25C3%25A9", 307, "/%C3%A9t%C3%A9", 1},
    {"EscapedPercentIsKept", "server=1&url=%2Fa%252525b", 307, "/a%25b", 1},
};

class SetServerTest : public FrontTest, public ::testing::WithParamInterface<SetServerCase> {};

TEST_P(SetServerTest, Redirects) {
  const SetServerCase& c = GetParam();
  StartInstances(1);
  StartFront();
  auto answer = Send(Get(std::string("/set-server?") + c.query));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), c.want_status);
  EXPECT_EQ((*answer)[http::field::location], c.want_location);
  EXPECT_EQ(CookieServer(*answer), c.want_cookie);
  if (c.want_status == 307) {
    EXPECT_EQ(answer->body(),
              std::string("<a href=\"") + c.want_location + "\">Temporary Redirect</a>.\n\n");
  }
  EXPECT_TRUE(Requests().empty()) << "GET /set-server is answered by the front";
}

void PrintTo(const SetServerCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Queries, SetServerTest, ::testing::ValuesIn(kSetServerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrontTest, SingleInstance404IsServed) {
  StartInstances(1);
  StartFront();
  SetStatus(0, "/missing", 404);
  auto answer = Send(Get("/missing"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 404);
  EXPECT_EQ(answer->body(), "instance 0");
  EXPECT_EQ(Order(), std::vector<int>{0});
}

TEST_F(FrontTest, UnreachableInstanceIs502AndNotRetried) {
  AddUnreachableInstance();
  StartInstances(1);
  StartFront();
  auto answer = Send(Get("/"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 502);
  EXPECT_EQ(answer->body(), "");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(FrontTest, NoInstancesAnswers503Page) {
  StartFront();
  auto answer = Send(Get("/?server=1"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 503);
  EXPECT_NE(answer->body().find("No server instances are configured."), std::string::npos);
  auto redirect = Send(Get("/set-server?server=0&url=%2Fx"));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->result_int(), 307);
}

TEST_F(FrontTest, ForwardingHeaders) {
  StartInstances(1);
  StartFront();
  SetAnswer([](int, const Message&, Answer& answer) {
    answer.set(http::field::keep_alive, "timeout=5");
    answer.set(http::field::proxy_authenticate, "Basic");
    answer.set(http::field::connection, "X-Private");
    answer.set("X-Private", "secret");
  });
  Message request = Get("/page");
  request.set(http::field::host, "front.example:8080");
  request.set(http::field::connection, "X-Hop");
  request.set("X-Hop", "1");
  request.set(http::field::keep_alive, "300");
  request.set(http::field::proxy_authorization, "Basic abc");
  request.set(http::field::te, "gzip");
  request.set(http::field::accept_encoding, "br");
  auto answer = Send(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  for (auto name : {"Keep-Alive", "Proxy-Authenticate", "X-Private"}) {
    EXPECT_EQ(answer->count(name), 0u) << name;
  }
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].headers;
  for (auto name : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "Te", "Upgrade"}) {
    EXPECT_EQ(h.count(name), 0u) << name;
  }
  EXPECT_EQ(h[http::field::host], "front.example:8080");
  EXPECT_EQ(h["X-Forwarded-Host"], "front.example:8080");
  EXPECT_EQ(h["X-Origin-Host"], servers_[0]->Target.HostPort());
  EXPECT_EQ(h["X-Forwarded-For"], "127.0.0.1");
  EXPECT_EQ(h.count(http::field::user_agent), 0u);
  std::vector<std::string> encodings;
  for (auto [it, end] = h.equal_range(http::field::accept_encoding); it != end; ++it) {
    encodings.emplace_back(it->value());
  }
  EXPECT_EQ(encodings, (std::vector<std::string>{"br", "identity"}));
}

TEST_F(FrontTest, ForwardedForFromHeaderPassesUnchanged) {
  StartInstances(1);
  StartFront();
  struct Case {
    const char* sent;
    const char* seen;
  } cases[] = {
      {"203.0.113.7, 10.0.0.1", "203.0.113.7, 10.0.0.1"},  // address taken from it
      {"not-an-ip", "not-an-ip, 127.0.0.1"},               // invalid: connection's address added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Message request = Get("/");
    request.set("X-Forwarded-For", c.sent);
    ASSERT_TRUE(Send(request));
    EXPECT_EQ(Requests().back().headers["X-Forwarded-For"], c.seen);
  }
}

std::string Inflate(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 32);  // gzip or zlib, detected
  std::string out(16 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

TEST_F(FrontTest, Compression) {
  StartInstances(1);
  StartFront();
  struct Case {
    const char* type;
    const char* accept;
    const char* own_encoding;
    const char* want_encoding;
  } cases[] = {
      {"text/css", "gzip, deflate", "", "gzip"},
      {"application/json; charset=utf-8", "deflate", "", "deflate"},
      {"image/svg+xml", "deflate, gzip", "", "gzip"},
      {"image/png", "gzip", "", ""},
      {"text/plain", "", "", ""},
      {"text/plain", "gzip", "br", "br"},
  };
  const std::string body(5000, 'a');
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " / " + c.accept);
    SetAnswer([&](int, const Message&, Answer& answer) {
      answer.set(http::field::content_type, c.type);
      if (*c.own_encoding) answer.set(http::field::content_encoding, c.own_encoding);
      answer.body() = body;
    });
    Message request = Get("/asset");
    if (*c.accept) request.set(http::field::accept_encoding, c.accept);
    auto answer = Send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[http::field::content_encoding], c.want_encoding);
    bool compressed = std::string_view(c.want_encoding) == "gzip" ||
                      std::string_view(c.want_encoding) == "deflate";
    if (compressed) {
      EXPECT_EQ(answer->count(http::field::content_length), 0u);
      EXPECT_EQ((*answer)[http::field::vary], "Accept-Encoding");
      EXPECT_EQ(Inflate(answer->body()), body);
    } else {
      EXPECT_EQ(answer->body(), body);
      EXPECT_EQ(answer->count(http::field::vary), 0u);
    }
  }
}

TEST_F(FrontTest, HtmlPageIsRewrittenWithItsLength) {
  StartInstances(1);
  StartFront();
  SetAnswer([](int, const Message&, Answer& answer) {
    answer.set(http::field::content_type, "text/html; charset=utf-8");
    answer.body() = "<p>hi</p>";
  });
  auto answer = Send(Get("/page"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_NE(answer->body().find("<body>"), std::string::npos) << answer->body();
  EXPECT_EQ((*answer)[http::field::content_length], std::to_string(answer->body().size()));
}

TEST_F(FrontTest, HeadAnswersCarryNoBody) {
  StartInstances(1);
  StartFront();
  Message request(http::verb::head, "/", 11);
  auto answer = Send(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_EQ(Requests().at(0).method, "HEAD");
}

TEST_F(FrontTest, AnswersWithoutBodyAreNotRewritten) {
  StartInstances(1);
  StartFront();
  SetAnswer([](int, const Message& req, Answer& answer) {
    answer.set(http::field::content_type, "text/html; charset=utf-8");
    answer.body() = req.target() == "/head" ? "<p>hi</p>" : "";
    if (req.target() == "/no-content") answer.result(http::status::no_content);
    if (req.target() == "/not-modified") answer.result(http::status::not_modified);
  });
  for (auto [target, status] : {std::pair{"/no-content", 204}, std::pair{"/not-modified", 304}}) {
    SCOPED_TRACE(target);
    auto answer = Send(Get(target));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), status);
    EXPECT_EQ(answer->count(http::field::content_length), 0u);
    EXPECT_EQ(answer->body(), "");
  }
  // A HEAD answer keeps the length the instance gave, not that of a rewritten page.
  auto answer = Send(Message(http::verb::head, "/head", 11));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_EQ((*answer)[http::field::content_length], "9");
}

// Pages larger than the front rewrites, or nested deeper than browsers build trees, go out as
// the instance sent them, with their length, and a warning names the instance, path and size.
TEST_F(FrontTest, PagesNotRewrittenAreSentAsTheyCameWithAWarning) {
  StartInstances(1);
  StartFront();
  std::string large = "<!DOCTYPE html><html><body>";
  while (large.size() <= kMaxRewrittenPage) large += "<p>row <span>text</span></p>\n";
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<div>";
  SetAnswer([&](int, const Message& req, Answer& answer) {
    answer.set(http::field::content_type, "text/html; charset=utf-8");
    answer.body() = req.target() == "/large" ? large : deep;
  });
  struct Case {
    const char* target;
    const std::string& page;
    std::string warning;
  };
  const Case cases[] = {
      {"/large", large,
       "WARN http: page too large to rewrite, sent as it came server=0 path=/large size=" +
           std::to_string(large.size())},
      {"/deep", deep,
       // html, body and the divs up to the first past the limit
       "WARN http: page nested too deep to rewrite, sent as it came server=0 path=/deep "
       "size=3000 depth=515"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ::testing::internal::CaptureStderr();
    auto answer = Send(Get(c.target));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_TRUE(answer->body() == c.page) << "a page of " << answer->body().size() << " bytes";
    EXPECT_EQ((*answer)[http::field::content_length], std::to_string(c.page.size()));
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
  }
}

// A page nested far deeper than browsers build trees takes the parser a time that grows with the
// square of its depth. While the front handles one, a small request on another connection, served
// by the same (single) event loop, is answered all the same: before the deep page's answer
// starts, or the deep page comes back as the instance sent it. (Once a page parsed on the loop
// is done, its answer starts at once, ahead of the requests that waited for the loop.)
TEST_F(FrontTest, DeepPageHoldsUpNoOtherConnection) {
  StartInstances(1);
  FrontOptions one_loop;
  one_loop.event_loops = 1;
  StartFront(one_loop);
  std::string deep = "<!DOCTYPE html><html><body>";
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "x</body></html>";
  std::atomic<bool> deep_asked = false;
  SetAnswer([&](int, const Message& req, Answer& answer) {
    if (req.target() != "/deep") return;
    answer.set(http::field::content_type, "text/html; charset=utf-8");
    answer.body() = deep;
    deep_asked = true;
  });
  std::atomic<int> events = 0;
  std::atomic<int> deep_started = 0;
  std::optional<Answer> deep_answer;
  std::thread deep_client([&] {
    deep_answer = Fetch(front_->Address(), Get("/deep"), [&] { deep_started = ++events; });
  });
  // Bounded: the fake answers at once. The pause lets the front read the page (a few
  // milliseconds) and start on it (tens of seconds when it is parsed on the loop).
  for (int i = 0; i < 9000 && !deep_asked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto small = Send(Get("/small"));
  const int small_done = ++events;
  deep_client.join();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body(), "instance 0");
  ASSERT_TRUE(deep_answer);
  EXPECT_EQ(deep_answer->result_int(), 200);
  const bool unrewritten = deep_answer->body() == deep;
  EXPECT_TRUE(small_done < deep_started || unrewritten)
      << "small request answered as event " << small_done << ", deep page's answer started as "
      << deep_started;
}

// Bodies past the size held in memory go through temporary files: request bodies (sent again
// on a retry), answers, and compressed answers arrive whole.
TEST_F(FrontTest, LargeBodiesPassWhole) {
  StartInstances(2);
  SetStatus(0, "/upload", 404);
  StartFront();
  std::string big(3 * 1024 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  SetAnswer([&](int, const Message& req, Answer& answer) {
    if (req.method() == http::verb::get) answer.body() = big;
  });
  Message upload(http::verb::post, "/upload", 11);
  upload.body() = big;
  auto answer = Send(upload);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["X-Instance"], "1");
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].body == big);
  EXPECT_TRUE(seen[1].body == big) << "the retry sends the body again";

  for (const char* accept : {"", "gzip"}) {
    SCOPED_TRACE(accept);
    Message request = Get("/download");
    if (*accept) request.set(http::field::accept_encoding, accept);
    auto got = Send(request);
    ASSERT_TRUE(got);
    EXPECT_TRUE((*accept ? Inflate(got->body()) : got->body()) == big);
  }
}

// Runs `ioc` (used by this thread alone) until the operation just started on it completes, at
// most 20 s; false when the bound passed. The operation is then cancelled and its handler has
// run when this returns.
template <class Done>
bool RunBounded(net::io_context& ioc, Done done, std::function<void()> cancel) {
  ioc.restart();
  ioc.run_for(std::chrono::seconds(20));
  if (done()) return true;
  cancel();
  ioc.restart();
  ioc.run();
  return false;
}

// The next bytes from a socket; nullopt when it closed or nothing came within the bound.
std::optional<std::string> ReadSome(net::io_context& ioc, tcp::socket& socket) {
  char chunk[1024];
  std::optional<std::pair<boost::system::error_code, size_t>> got;
  socket.async_read_some(net::buffer(chunk),
                         [&](boost::system::error_code ec, size_t n) { got.emplace(ec, n); });
  boost::system::error_code ignored;
  if (!RunBounded(
          ioc, [&] { return got.has_value(); }, [&] { socket.cancel(ignored); }) ||
      got->first) {
    return std::nullopt;
  }
  return std::string(chunk, got->second);
}

// Reads from a socket until `needle` has arrived, each read bounded.
std::string ReadUntil(net::io_context& ioc, tcp::socket& socket, std::string& pending,
                      std::string_view needle) {
  while (pending.find(needle) == std::string::npos) {
    auto bytes = ReadSome(ioc, socket);
    if (!bytes) return "<closed or timed out> " + pending;
    pending += *bytes;
  }
  size_t end = pending.find(needle) + needle.size();
  std::string head = pending.substr(0, end);
  pending.erase(0, end);
  return head;
}

// Accepts one connection; false when none came within the bound.
bool Accept(net::io_context& ioc, tcp::acceptor& acceptor, tcp::socket& socket) {
  std::optional<boost::system::error_code> got;
  acceptor.async_accept(socket, [&](boost::system::error_code ec) { got = ec; });
  boost::system::error_code ignored;
  return RunBounded(
             ioc, [&] { return got.has_value(); }, [&] { acceptor.cancel(ignored); }) &&
         !*got;
}

// An instance speaking HTTP/1.1 by hand that counts its connections. With
// `close_after_answer` it closes each connection after one answer without announcing it, so
// the connection the front pooled is dead when it is taken again. Destruction stops it at once,
// whatever its connections are waiting for.
class CountingInstance {
 public:
  explicit CountingInstance(bool close_after_answer)
      : server_([close_after_answer](tcp::socket socket) {
          return Answer(std::move(socket), close_after_answer);
        }) {}
  std::string Address() const { return server_.Address(); }
  int connections() const { return server_.Connections(); }

 private:
  static net::awaitable<void> Answer(tcp::socket socket, bool close_after_answer) {
    constexpr auto as_tuple = net::as_tuple(net::use_awaitable);
    std::string pending;
    for (;;) {
      auto [rec, head] = co_await net::async_read_until(socket, net::dynamic_buffer(pending),
                                                        "\r\n\r\n", as_tuple);
      if (rec) co_return;
      pending.erase(0, head);
      auto [wec, written] = co_await net::async_write(
          socket, net::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
          as_tuple);
      if (wec || close_after_answer) co_return;
    }
  }

  testing::LoopbackServer server_;
};

// An instance speaking raw bytes: to the first request of each connection it writes `reply`,
// then, with `endless`, chunks of a chunked body for as long as the front reads them; otherwise
// it closes the connection. Destruction stops it at once.
class RawInstance {
 public:
  explicit RawInstance(std::string reply, bool endless = false)
      : server_([reply = std::move(reply), endless](tcp::socket socket) {
          return Answer(std::move(socket), reply, endless);
        }) {}
  std::string Address() const { return server_.Address(); }

 private:
  static net::awaitable<void> Answer(tcp::socket socket, std::string reply, bool endless) {
    constexpr auto as_tuple = net::as_tuple(net::use_awaitable);
    std::string pending;
    auto [rec, head] =
        co_await net::async_read_until(socket, net::dynamic_buffer(pending), "\r\n\r\n", as_tuple);
    if (rec) co_return;
    auto [wec, written] = co_await net::async_write(socket, net::buffer(reply), as_tuple);
    if (wec || !endless) co_return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    for (;;) {
      auto [cec, n] = co_await net::async_write(socket, net::buffer(chunk), as_tuple);
      if (cec) co_return;  // the front gave up on the answer
    }
  }

  testing::LoopbackServer server_;
};

// Everything the front wrote to standard error while `run` ran.
std::string LoggedWhile(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

struct InstanceFaultCase {
  const char* name;
  std::string reply;
  int want_status;         // 0: the browser's connection is closed without an answer
  const char* want_error;  // part of the logged error line
};

const InstanceFaultCase kInstanceFaultCases[] = {
    // Reached the browser as "200 Odd".
    {"StatusZero", "HTTP/1.1 000 Odd\r\nContent-Length: 2\r\n\r\nok", 502,
     "malformed HTTP status code 000"},
    {"StatusBelow100", "HTTP/1.1 099 Low\r\nContent-Length: 2\r\n\r\nok", 502,
     "malformed HTTP status code 099"},
    {"StatusOfTwoDigits", "HTTP/1.1 99 Low\r\nContent-Length: 2\r\n\r\nok", 502, "error="},
    // Read to the end of the connection, the chunk framing passed on as the body.
    {"ChunkedTwice",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 502,
     "chunked transfer coding before the last one"},
    {"ChunkedOnTwoLines",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
     "2\r\nok\r\n0\r\n\r\n",
     502, "error="},
    // Was read without a limit; broken off here, it closed the browser's connection.
    {"DeclaredOverFourGiB", "HTTP/1.1 200 OK\r\nContent-Length: 4294967297\r\n\r\nok", 502,
     "body limit exceeded"},
    // The answer broke off mid-body: nothing valid can be sent, as before.
    {"BrokenOffMidBody", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", 0, ""},
};

class InstanceFaultTest : public FrontTest,
                          public ::testing::WithParamInterface<InstanceFaultCase> {};

TEST_P(InstanceFaultTest, IsAnswered502WithTheCauseLogged) {
  const InstanceFaultCase& c = GetParam();
  RawInstance instance(c.reply);
  AddInstanceAt(instance.Address());
  StartFront();
  std::optional<Answer> answer;
  std::string log = LoggedWhile([&] { answer = Send(Get("/file")); });
  if (c.want_status == 0) {
    EXPECT_FALSE(answer) << answer->result_int();
    return;
  }
  ASSERT_TRUE(answer) << "closed without an answer; log: " << log;
  EXPECT_EQ(answer->result_int(), c.want_status) << answer->body();
  EXPECT_NE(log.find("ERROR http: proxy error"), std::string::npos) << log;
  EXPECT_NE(log.find(c.want_error), std::string::npos) << log;
}

void PrintTo(const InstanceFaultCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Answers, InstanceFaultTest, ::testing::ValuesIn(kInstanceFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value.c_str());
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }

 private:
  void Set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_, value ? value : "");
#else
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
#endif
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A large answer is kept in a temporary file before anything is passed on: when that file
// cannot be made, the browser gets 502 and the log the cause (the connection was closed
// without an answer or a log line).
TEST_F(FrontTest, AnswerThatCannotBeKeptIs502) {
  StartInstances(1);
  std::string big(3 * 1024 * 1024, 'x');
  SetAnswer([&](int, const Message& req, Answer& answer) {
    if (req.target() == "/big") answer.body() = big;
  });
  StartFront();
  std::string missing = (std::filesystem::temp_directory_path() / "msup-missing-folder").string();
  std::optional<Answer> answer;
  // The capture of the log keeps its own file in the temporary folder: it is made before, and
  // read after, the folder goes missing.
  std::string log = LoggedWhile([&] {
    ScopedEnv tmpdir("TMPDIR", missing), tmp("TMP", missing), temp("TEMP", missing);
    answer = Send(Get("/big"));
  });
  ASSERT_TRUE(answer) << "closed without an answer; log: " << log;
  EXPECT_EQ(answer->result_int(), 502);
  EXPECT_NE(log.find("create temporary file"), std::string::npos) << log;
  auto small = Send(Get("/small"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->result_int(), 200) << "answers held in memory still pass";
}

TEST_F(FrontTest, InstanceConnectionsArePooled) {
  struct Case {
    const char* name;
    bool close_after_answer;
    int want_connections;
  } cases[] = {
      {"KeptAliveReused", false, 1},
      {"ClosedByInstanceDialsAnew", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingInstance instance(c.close_after_answer);
    auto server =
        core::NewServer(ioc_.get_executor(), {0, {}, "http://" + instance.Address()}, names_);
    ASSERT_TRUE(server);
    core::InstanceList servers;
    servers.push_back(std::move(*server));
    // One event loop: each loop keeps connections of its own.
    FrontOptions options{"127.0.0.1:0", kSessionKey, false, "", "", 1};
    auto front = Front::Listen(ioc_.get_executor(), servers, names_, options);
    ASSERT_TRUE(front);
    net::co_spawn(ioc_, (*front)->Serve(), [](std::exception_ptr, Error) {});
    if (threads_.empty()) StartThreads();
    for (int i = 0; i < 3; ++i) {
      auto answer = Fetch((*front)->Address(), Get("/"));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), 200);
      EXPECT_EQ(answer->body(), "ok");
    }
    EXPECT_EQ(instance.connections(), c.want_connections);
    // The front and its instance stay alive until the io_context stops at tear-down.
    fronts_.push_back(std::move(*front));
    lists_.push_back(std::move(servers));
  }
}

// An owner may stop the listener's executor before it destroys the front, while browsers still
// hold kept-alive connections open: destroying the front must still return. (Where a socket's
// operations ran on one context and their handlers on another, a Windows context waited on
// destruction for the stopped one, for ever.)
TEST_F(FrontTest, DestroyedWithKeptAliveConnectionsAfterItsExecutorStopped) {
  StartInstances(1);
  StartFront();
  net::io_context client_ioc;
  std::vector<tcp::socket> browsers;
  for (int i = 0; i < 4; ++i) {
    tcp::socket& browser = browsers.emplace_back(client_ioc);
    boost::system::error_code ec;
    auto address = front_->Address();
    auto colon = address.rfind(':');
    browser.connect({net::ip::make_address(address.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))},
                    ec);
    ASSERT_FALSE(ec) << ec.message();
    net::write(browser, net::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    std::string pending;
    ReadUntil(client_ioc, browser, pending, "\r\n\r\n");
    EXPECT_EQ(ReadUntil(client_ioc, browser, pending, "instance 0"), "instance 0");
  }
  ioc_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  front_.reset();
}

TEST_F(FrontTest, UpgradeTunnelsBytesBothWays) {
  // A raw instance that switches protocols, sends a greeting with the 101, then echoes.
  net::io_context raw_ioc;
  tcp::acceptor acceptor(raw_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::string seen_request;
  std::jthread instance([&] {
    tcp::socket socket(raw_ioc);
    boost::system::error_code ec;
    if (!Accept(raw_ioc, acceptor, socket)) return;
    std::string pending;
    seen_request = ReadUntil(raw_ioc, socket, pending, "\r\n\r\n");
    std::string hello =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Accept: abc\r\n\r\nhello";
    net::write(socket, net::buffer(hello), ec);
    // Bytes the browser sent right behind its request arrive first.
    for (;;) {
      if (!pending.empty()) {
        net::write(socket, net::buffer(pending), ec);
        pending.clear();
      }
      auto bytes = ReadSome(raw_ioc, socket);
      if (!bytes) return;
      pending = std::move(*bytes);
    }
  });
  auto server = core::NewServer(
      ioc_.get_executor(),
      {0, {}, "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())}, names_);
  ASSERT_TRUE(server);
  servers_.push_back(std::move(*server));
  StartFront();

  net::io_context client_ioc;
  tcp::socket browser(client_ioc);
  auto address = front_->Address();
  auto colon = address.rfind(':');
  browser.connect(tcp::endpoint(net::ip::make_address(address.substr(0, colon)),
                                static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))));
  std::string handshake =
      "GET /live?server=0 HTTP/1.1\r\nHost: front.test\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\nearly";
  net::write(browser, net::buffer(handshake));
  std::string pending;
  std::string head = ReadUntil(client_ioc, browser, pending, "\r\n\r\n");
  EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos) << head;
  EXPECT_NE(head.find("Set-Cookie: current-server="), std::string::npos) << head;
  EXPECT_EQ(ReadUntil(client_ioc, browser, pending, "hello"), "hello");
  EXPECT_EQ(ReadUntil(client_ioc, browser, pending, "early"), "early");
  net::write(browser, net::buffer(std::string("ping")));
  EXPECT_EQ(ReadUntil(client_ioc, browser, pending, "ping"), "ping");
  browser.close();
  instance.join();  // the front closes the instance side once the browser has gone
  EXPECT_NE(seen_request.find("Upgrade: websocket"), std::string::npos) << seen_request;
  EXPECT_NE(seen_request.find("Connection: Upgrade"), std::string::npos) << seen_request;
  acceptor.close();
}

// Temporary-file budget: the bodies kept in files by all connections together.

// A browser connection driven by hand, each wait bounded.
class RawBrowser {
 public:
  explicit RawBrowser(const std::string& address) : socket_(ioc_) {
    auto colon = address.rfind(':');
    boost::system::error_code ec;
    socket_.connect({net::ip::make_address(address.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))},
                    ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  void Write(std::string_view bytes) {
    boost::system::error_code ec;
    net::write(socket_, net::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // The status line and header of the next answer; the body of the one before is skipped.
  std::string ReadHead() {
    ReadUntil(ioc_, socket_, pending_, "HTTP/1.1 ");
    return "HTTP/1.1 " + ReadUntil(ioc_, socket_, pending_, "\r\n\r\n");
  }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
  std::string pending_;
};

// Waits until `done` holds, at most 20 s.
bool WaitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The free space of the temporary folder as the front reads it, and how often it is read.
struct FakeDisk {
  uint64_t total = uint64_t{100} << 30;
  uint64_t available = uint64_t{50} << 30;
  std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
  SpoolBudget::SpaceProbe Probe() const {
    return [*this]() -> Result<platform::DiskSpace> {
      ++*readings;
      return platform::DiskSpace{total, available};
    };
  }
};

// An upload that would pass the budget is refused with 503 while the one already under way,
// which holds most of it, completes; the budget is given back once that one is done.
TEST_F(FrontTest, UploadPastTheBudgetIs503WhileTheOneUnderWayCompletes) {
  StartInstances(1);
  FakeDisk disk;
  FrontOptions options;
  options.spool_budget = 2 << 20;
  options.spool_client_share = options.spool_budget;  // both uploads come from one address
  options.space_probe = disk.Probe();
  StartFront(options);

  const size_t size = (1 << 20) + (256 << 10);
  std::string body(size, 'u');
  RawBrowser first(front_->Address());
  first.Write("POST /upload HTTP/1.1\r\nHost: front.test\r\nContent-Length: " +
              std::to_string(size) + "\r\n\r\n");
  first.Write(std::string_view(body).substr(0, size - 10));
  // The free space is read first when a body moves to a file: the first upload holds over
  // 1 MiB of the budget from then on.
  ASSERT_TRUE(WaitFor([&] { return *disk.readings > 0; }));

  Message second(http::verb::post, "/upload", 11);
  second.body() = body;
  std::optional<Answer> refused;
  std::string log = LoggedWhile([&] { refused = Send(second); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 503);
  EXPECT_NE(log.find("temporary-file budget reached"), std::string::npos) << log;

  first.Write(std::string_view(body).substr(size - 10));
  EXPECT_TRUE(first.ReadHead().starts_with("HTTP/1.1 200 ")) << "the upload under way completes";
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == body);

  // On the same connection, so that the finished request is gone before this one is read.
  first.Write("POST /upload HTTP/1.1\r\nHost: front.test\r\nContent-Length: " +
              std::to_string(size) + "\r\n\r\n" + body);
  std::string head = first.ReadHead();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << "the upload gave its share back: " << head;
}

struct AnswerRefusalCase {
  const char* name;
  uint64_t budget;
  uint64_t available;      // of 100 GiB
  bool endless;            // an endless chunked answer, else one of 3 MiB
  const char* want_error;  // part of the logged error line
};

const AnswerRefusalCase kAnswerRefusalCases[] = {
    {"EndlessChunksPastTheBudget", 4 << 20, uint64_t{50} << 30, true,
     "temporary-file budget reached"},
    {"LargeAnswerPastTheBudget", 2 << 20, uint64_t{50} << 30, false,
     "temporary-file budget reached"},
    {"TemporaryFolderNinetyPercentFull", kDefaultSpoolBudget, uint64_t{10} << 30, false,
     "temporary folder nearly full"},
};

class AnswerRefusalTest : public FrontTest,
                          public ::testing::WithParamInterface<AnswerRefusalCase> {};

// An answer that would pass the budget is refused with 502 (nothing of it was passed on yet);
// answers held in memory still pass.
TEST_P(AnswerRefusalTest, Is502WithTheCauseLogged) {
  const AnswerRefusalCase& c = GetParam();
  std::string big(3 << 20, 'x');
  StartInstances(1);
  SetAnswer([&](int, const Message& req, Answer& answer) {
    if (req.target().starts_with("/big")) answer.body() = big;
  });
  RawInstance endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true);
  AddInstanceAt(endless.Address());
  FakeDisk disk;
  disk.available = c.available;
  FrontOptions options;
  options.spool_budget = c.budget;
  options.spool_client_share = c.budget;
  options.space_probe = disk.Probe();
  StartFront(options);

  std::optional<Answer> answer;
  std::string log =
      LoggedWhile([&] { answer = Send(Get(c.endless ? "/big?server=1" : "/big?server=0")); });
  ASSERT_TRUE(answer) << "closed without an answer; log: " << log;
  EXPECT_EQ(answer->result_int(), 502);
  EXPECT_NE(log.find("ERROR http: proxy error"), std::string::npos) << log;
  EXPECT_NE(log.find(c.want_error), std::string::npos) << log;
  auto small = Send(Get("/small?server=0"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->result_int(), 200);
}

// The rewritten form of a page is counted in the budget like the answer it came from: a page
// that fits only as the instance sent it is refused once rewriting made it larger.
TEST_F(FrontTest, RewrittenPagePastTheBudgetIs502) {
  const std::string page =
      "<!DOCTYPE html><html><head></head><body>" + std::string(3 << 20, 'p') + "</body></html>";
  StartInstances(1);
  SetAnswer([&](int, const Message&, Answer& answer) {
    answer.set(http::field::content_type, "text/html; charset=utf-8");
    answer.body() = page;
  });
  FakeDisk disk;
  FrontOptions options;
  options.spool_budget = page.size() + 16;
  options.spool_client_share = options.spool_budget;
  options.space_probe = disk.Probe();
  StartFront(options);

  std::optional<Answer> answer;
  std::string log = LoggedWhile([&] { answer = Send(Get("/page?server=0")); });
  ASSERT_TRUE(answer) << "closed without an answer; log: " << log;
  EXPECT_EQ(answer->result_int(), 502);
  EXPECT_NE(log.find("temporary-file budget reached"), std::string::npos) << log;
}

void PrintTo(const AnswerRefusalCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Budget, AnswerRefusalTest, ::testing::ValuesIn(kAnswerRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace msup::front
