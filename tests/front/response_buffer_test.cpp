// The buffered response writer and the text helpers of the front.
#include "front/response_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "front/compression.h"
#include "front/request.h"
#include "front/request_parser.h"
#include "front/spool_budget.h"
#include "front/url.h"

namespace msup::front {
namespace {

namespace http = boost::beast::http;

// A real writer stand-in that records what reaches it.
class RecordingWriter : public ResponseWriter {
 public:
  http::fields& Header() override { return header; }
  size_t Write(std::string_view bytes) override {
    body.append(bytes);
    return bytes.size();
  }
  // Each status is kept in a list instead of overwriting the last one, so a test can see how many
  // times a status was forwarded as well as which one.
  void WriteHeader(int s) override { statuses.push_back(s); }

  http::fields header;
  std::string body;
  std::vector<int> statuses;
};

// Beast compares field names without regard to case and keeps fields of equal name in insertion
// order, so the result shows repeated values in the order they were added. An absent name gives an
// empty vector.
std::vector<std::string> Values(const http::fields& fields, std::string_view name) {
  std::vector<std::string> out;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) out.emplace_back(it->value());
  return out;
}

TEST(ResponseBuffer, KeepsRepeatedValuesInOrderAfterTheRealWritersOwn) {
  RecordingWriter real;
  real.Header().insert("Set-Cookie", "early=1");
  ResponseBuffer buffer(real);
  // insert adds another field beside any of the same name, whereas set would replace it. Repeated
  // cookies depend on that difference.
  buffer.Header().insert("set-cookie", "a=1");
  buffer.Header().insert("set-cookie", "b=2");
  buffer.Header().insert("x-forwarded-for", "10.0.0.1");
  buffer.WriteHeader(200);
  buffer.WriteToResponse();
  EXPECT_EQ(Values(real.header, "Set-Cookie"), (std::vector<std::string>{"early=1", "a=1", "b=2"}));
  // Names arrive in canonical form.
  bool canonical = false;
  // A lookup by name would succeed for any letter case, so the stored spelling has to be checked
  // by walking the fields.
  for (const auto& field : real.header) {
    if (field.name_string() == "X-Forwarded-For") canonical = true;
  }
  EXPECT_TRUE(canonical);
  // The two values are still there after WriteToResponse, and the real writer's early=1 has not
  // been merged back into them.
  EXPECT_TRUE(buffer.Header().count("set-cookie") == 2) << "the buffer keeps its own map";
}

TEST(ResponseBuffer, LastStatusWinsAndBodyDoesNotImplyStatus) {
  RecordingWriter real;
  ResponseBuffer buffer(real);
  EXPECT_EQ(buffer.Write("early "), 6u);
  // Zero stands for no status set yet; writing a body leaves it so.
  EXPECT_EQ(buffer.StatusCode(), 0);
  buffer.WriteHeader(400);
  buffer.WriteHeader(200);
  buffer.Write("body");
  EXPECT_TRUE(real.statuses.empty()) << "nothing reaches the real writer before WriteToResponse";
  buffer.WriteToResponse();
  // Comparing the whole list proves that 400 was never forwarded, not merely that 200 came last.
  EXPECT_EQ(real.statuses, std::vector<int>{200});
  EXPECT_EQ(real.body, "early body");
}

// RecordingWriter implements only the plain writer interface, so Hijack has nothing to hand over
// and must return an error instead of a connection.
TEST(ResponseBuffer, HijackNeedsAWriterThatCanHandOver) {
  RecordingWriter real;
  ResponseBuffer buffer(real);
  auto conn = buffer.Hijack();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "hijacker not compatible");
}

TEST(ResponseBuffer, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-ORIGIN-HOST"), "X-Origin-Host");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  // A space is not allowed in a header name, so the text comes back unchanged instead of as "Bad
  // Key".
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

TEST(Url, ParseInt64) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"+5", true, 5},
      {"-1", true, -1},
      {"007", true, 7},
      {"", false, 0},
      {"abc", false, 0},
      {"1.5", false, 0},
      {" 1", false, 0},
      {"-", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseInt64(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    // The value column counts only for accepted texts. One past INT64_MAX is refused, not clamped
    // to the maximum.
    if (got) {
      EXPECT_EQ(*got, c.value);
    }
  }
}

TEST(Url, FirstQueryValue) {
  EXPECT_EQ(FirstQueryValue("server=2&server=3", "server"), "2");
  // A key that is present with no value gives an empty string, which callers can tell apart from
  // the nullopt of an absent key.
  EXPECT_EQ(FirstQueryValue("a=1&server=", "server"), "");
  EXPECT_EQ(FirstQueryValue("url=%2Fa+b", "url"), "/a b");
  // A pair whose percent escape cannot be decoded is passed over and the search goes on, so the
  // later server=4 is the first usable value.
  EXPECT_EQ(FirstQueryValue("server=%zz&server=4", "server"), "4");
  EXPECT_EQ(FirstQueryValue("a=1", "server"), std::nullopt);
}

// An empty result means no encoding is applied. Gzip wins over deflate wherever it stands in the
// list, names match in any letter case, and q=0 rules a coding out.
TEST(Middleware, ChooseEncoding) {
  struct Case {
    const char* accept;
    const char* chosen;
  } cases[] = {
      {"gzip, deflate, br", "gzip"},
      {"deflate, gzip", "gzip"},
      {"deflate", "deflate"},
      {"br", ""},
      {"", ""},
      {"GZIP", "gzip"},
      {"gzip;q=0, deflate", "deflate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(ChooseEncoding(c.accept), c.chosen);
  }
}

TEST(Middleware, CompressibleTypesIgnoreParameters) {
  EXPECT_TRUE(IsCompressibleType("text/html; charset=utf-8"));
  EXPECT_TRUE(IsCompressibleType("Application/JSON"));
  EXPECT_TRUE(IsCompressibleType("image/svg+xml"));
  EXPECT_FALSE(IsCompressibleType("image/png"));
  EXPECT_FALSE(IsCompressibleType(""));
  // The whole type must match; a known type as a mere prefix is not enough.
  EXPECT_FALSE(IsCompressibleType("text/htmlx"));
}

TEST(BodyBuffer, MovesToAFileAtTheThresholdAndReadsBackWhole) {
  // The null budget leaves the file uncounted, and 8 is the threshold in bytes.
  BodyBuffer body(nullptr, 8);
  ASSERT_TRUE(body.Append("12345"));
  EXPECT_FALSE(body.Spilled());
  EXPECT_EQ(body.Memory(), "12345");
  // 5 + 4 = 9 bytes pass the threshold of 8, so the earlier bytes move to the file too and
  // Memory() becomes empty.
  ASSERT_TRUE(body.Append("6789"));
  ASSERT_TRUE(body.Append("abc"));
  EXPECT_TRUE(body.Spilled());
  EXPECT_EQ(body.Memory(), "");
  EXPECT_EQ(body.Size(), 12u);
  EXPECT_EQ(body.Text().value(), "123456789abc");
  char piece[4];
  // Only 2 of the 12 bytes lie beyond offset 10, so the read is short although the array holds 4.
  // A read at offset 12 returns 0, which marks the end and is not an error.
  EXPECT_EQ(body.Read(10, piece, sizeof(piece)).value(), 2u);
  EXPECT_EQ(std::string_view(piece, 2), "bc");
  EXPECT_EQ(body.Read(12, piece, sizeof(piece)).value(), 0u);

  // The whole body reaches a writer that only knows Write, and moves without a copy.
  RecordingWriter real;
  ResponseBuffer buffer(real);
  buffer.WriteBody(std::move(body));
  buffer.WriteHeader(200);
  EXPECT_EQ(buffer.Body().Size(), 12u);
  buffer.WriteToResponse();
  EXPECT_EQ(real.body, "123456789abc");
}

// A file system of 1000 MiB with `available` MiB free; counts its readings.
SpoolBudget::SpaceProbe FakeSpace(uint64_t available, int& readings) {
  // The counter is captured by reference, so it must outlive the budget that holds this probe.
  return [available, &readings]() -> Result<platform::DiskSpace> {
    ++readings;
    return platform::DiskSpace{1000 << 20, available << 20};
  };
}

TEST(BodyBuffer, CountsItsFileInTheBudgetUntilDestroyedEmptiedOrMovedFrom) {
  int readings = 0;
  // The limit is 100 bytes, and 500 MiB free keeps disk space from ever being the reason for a
  // refusal. The budget is declared outside the block so that it outlives the buffers that give
  // bytes back to it.
  SpoolBudget budget(100, FakeSpace(500, readings));
  {
    BodyBuffer held(&budget, 8);
    ASSERT_TRUE(held.Append("12345"));
    EXPECT_EQ(budget.InUse(), 0u) << "bytes in memory are not counted";
    ASSERT_TRUE(held.Append("6789"));
    EXPECT_EQ(budget.InUse(), 9u) << "the bytes that moved to the file are";
    ASSERT_TRUE(held.Append(std::string(41, 'a')));
    EXPECT_EQ(budget.InUse(), 50u);

    // A buffer that would pass the budget is refused and keeps nothing; the other is intact.
    BodyBuffer refused(&budget, 8);
    // 51 bytes pass the threshold at once and need the file, but 50 + 51 = 101 exceeds the budget
    // of 100.
    auto failed = refused.Append(std::string(51, 'b'));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(IsSpoolRefusal(failed.error())) << failed.error().message();
    EXPECT_NE(failed.error().message().find("temporary-file budget reached"), std::string::npos);
    EXPECT_EQ(budget.InUse(), 50u);
    EXPECT_EQ(held.Text().value(), "123456789" + std::string(41, 'a'));

    // The charge of 50 moves along with the file; it is neither counted twice nor released when
    // the moved-from buffer is destroyed.
    BodyBuffer moved(std::move(held));
    EXPECT_EQ(budget.InUse(), 50u);
    BodyBuffer assigned(&budget, 8);
    ASSERT_TRUE(assigned.Append(std::string(20, 'c')));
    EXPECT_EQ(budget.InUse(), 70u);
    assigned = std::move(moved);  // gives back its own 20 bytes, takes over the 50
    EXPECT_EQ(budget.InUse(), 50u);
    ASSERT_TRUE(assigned.Assign("small"));
    EXPECT_EQ(budget.InUse(), 0u) << "emptied by Assign";
    // The 5 bytes of "small" and these 30 go to the file together, hence 35 and not 30.
    ASSERT_TRUE(assigned.Append(std::string(30, 'd')));
    EXPECT_EQ(budget.InUse(), 35u) << "Assign keeps the budget";
  }
  EXPECT_EQ(budget.InUse(), 0u) << "destroyed";
}

TEST(SpoolBudget, ReadsTheFreeSpaceNowAndThenAndLeavesATenthFree) {
  int readings = 0;
  const uint64_t mib = 1 << 20;
  SpoolBudget budget(kDefaultSpoolBudget, FakeSpace(120, readings));  // 20 MiB above a tenth
  ASSERT_TRUE(budget.Reserve(mib));
  EXPECT_EQ(readings, 1) << "read at the first reservation";
  // With the first reservation this makes 16 MiB on a single reading; the seventeenth brings the
  // second.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(budget.Reserve(mib));
  EXPECT_EQ(readings, 1) << "not read again within kSpaceRereadBytes";
  ASSERT_TRUE(budget.Reserve(mib));
  EXPECT_EQ(readings, 2);
  // The fake reading holds none of the bytes reserved: 20 MiB of room from here.
  auto failed = budget.Reserve(21 * mib);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsSpoolRefusal(failed.error()));
  EXPECT_NE(failed.error().message().find("temporary folder nearly full"), std::string::npos)
      << failed.error().message();
  // 17 MiB were held before the refusal, and 17 + 19 = 36, so the refused 21 MiB left nothing
  // behind in the count.
  EXPECT_TRUE(budget.Reserve(19 * mib));
  EXPECT_EQ(budget.InUse(), 36 * mib);

  // When the space cannot be read, the budget alone holds.
  SpoolBudget blind(
      100, []() -> Result<platform::DiskSpace> { return Error::Format("statvfs: not supported"); });
  EXPECT_TRUE(blind.Reserve(60));
  // 60 + 41 = 101 is over the limit of 100, while the next line's 40 fills it exactly and is
  // accepted.
  EXPECT_FALSE(blind.Reserve(41));
  EXPECT_TRUE(blind.Reserve(40));
}

// Chunked must be the last transfer coding and appear once across all field lines, or two readers
// could disagree on where the body ends. Host may appear only once, even with equal values, and
// may not be named in Connection, since a proxy drops the fields listed there.
TEST(RequestFraming, RefusesWhatAProxyMustNotForward) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> fields;
    const char* target;
    bool refused;
  } cases[] = {
      {"Plain", {{"Host", "a"}}, "/x", false},
      {"ChunkedLast", {{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}}, "/x", false},
      {"ChunkedNotLast", {{"Host", "a"}, {"Transfer-Encoding", "chunked, identity"}}, "/x", true},
      {"OnlyIdentity", {{"Host", "a"}, {"Transfer-Encoding", "identity"}}, "/x", true},
      // Read by the parser as no body at all, the chunks as the next request.
      {"ChunkedTwice", {{"Host", "a"}, {"Transfer-Encoding", "chunked, chunked"}}, "/x", true},
      {"ChunkedOnTwoLines",
       {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       "/x",
       true},
      {"TwoHosts", {{"Host", "a"}, {"Host", "a"}}, "/x", true},
      {"ConnectionHost", {{"Host", "a"}, {"Connection", "close, Host"}}, "/x", true},
      {"AbsoluteHttp", {{"Host", "a"}}, "HTTP://a/x?y", false},
      {"AbsoluteHttps", {{"Host", "a"}}, "https://a", false},
      {"AbsoluteFtp", {{"Host", "a"}}, "ftp://a/x", true},
      {"SchemeWithoutSlashes", {{"Host", "a"}}, "http:x", true},
      {"Asterisk", {{"Host", "a"}}, "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::request<http::string_body> message(http::verb::get, c.target, 11);
    // insert keeps repeated names as separate fields, which the two-line and two-host cases need;
    // set would collapse them into one.
    for (auto [name, value] : c.fields) message.insert(name, value);
    // Framing returns a value when it refuses the message, and nothing when the message may pass.
    EXPECT_EQ(Framing(message).has_value(), c.refused);
  }
}

TEST(RequestTarget, AbsoluteFormIsReadByItsPath) {
  http::request<http::string_body> message(http::verb::get,
                                           "http://user@front.test:8080/set-server?server=1", 11);
  // A Host that differs from the target's shows which one wins: the target's authority replaces
  // it, with the port kept and the user part dropped.
  message.set(http::field::host, "other");
  Request req = MakeRequest(std::move(message), "127.0.0.1:1");
  EXPECT_EQ(req.message.target(), "/set-server?server=1");
  EXPECT_EQ(req.path, "/set-server");
  EXPECT_EQ(req.raw_query, "server=1");
  EXPECT_EQ(req.message[http::field::host], "front.test:8080");

  // A scheme that differs in letter case only, ending the target: the comparison stays within it.
  Request bare = MakeRequest({http::verb::get, "httpS://", 11}, "127.0.0.1:1");
  // Nothing follows the slashes, so the path falls back to "/" and the host is empty.
  EXPECT_EQ(bare.message.target(), "/");
  EXPECT_EQ(bare.message[http::field::host], "");
}

}  // namespace
}  // namespace msup::front
