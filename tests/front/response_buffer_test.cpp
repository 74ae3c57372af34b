// The buffered response writer and the text helpers of the front.
#include "front/response_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "front/middleware.h"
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
  void WriteHeader(int s) override { statuses.push_back(s); }

  http::fields header;
  std::string body;
  std::vector<int> statuses;
};

std::vector<std::string> Values(const http::fields& fields, std::string_view name) {
  std::vector<std::string> out;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) out.emplace_back(it->value());
  return out;
}

TEST(ResponseBuffer, KeepsRepeatedValuesInOrderAfterTheRealWritersOwn) {
  RecordingWriter real;
  real.Header().insert("Set-Cookie", "early=1");
  httpResponseBuffer buffer(real);
  buffer.Header().insert("set-cookie", "a=1");
  buffer.Header().insert("set-cookie", "b=2");
  buffer.Header().insert("x-forwarded-for", "10.0.0.1");
  buffer.WriteHeader(200);
  buffer.WriteToResponse();
  EXPECT_EQ(Values(real.header, "Set-Cookie"), (std::vector<std::string>{"early=1", "a=1", "b=2"}));
  // Names arrive in canonical form.
  bool canonical = false;
  for (const auto& field : real.header) {
    if (field.name_string() == "X-Forwarded-For") canonical = true;
  }
  EXPECT_TRUE(canonical);
  EXPECT_TRUE(buffer.Header().count("set-cookie") == 2) << "the buffer keeps its own map";
}

TEST(ResponseBuffer, LastStatusWinsAndBodyDoesNotImplyStatus) {
  RecordingWriter real;
  httpResponseBuffer buffer(real);
  EXPECT_EQ(buffer.Write("early "), 6u);
  EXPECT_EQ(buffer.StatusCode(), 0);
  buffer.WriteHeader(400);
  buffer.WriteHeader(200);
  buffer.Write("body");
  EXPECT_TRUE(real.statuses.empty()) << "nothing reaches the real writer before WriteToResponse";
  buffer.WriteToResponse();
  EXPECT_EQ(real.statuses, std::vector<int>{200});
  EXPECT_EQ(real.body, "early body");
}

TEST(ResponseBuffer, HijackNeedsAWriterThatCanHandOver) {
  RecordingWriter real;
  httpResponseBuffer buffer(real);
  auto conn = buffer.Hijack();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "hijacker not compatible");
}

TEST(ResponseBuffer, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-ORIGIN-HOST"), "X-Origin-Host");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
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
    if (got) {
      EXPECT_EQ(*got, c.value);
    }
  }
}

TEST(Url, FirstQueryValue) {
  EXPECT_EQ(FirstQueryValue("server=2&server=3", "server"), "2");
  EXPECT_EQ(FirstQueryValue("a=1&server=", "server"), "");
  EXPECT_EQ(FirstQueryValue("url=%2Fa+b", "url"), "/a b");
  EXPECT_EQ(FirstQueryValue("server=%zz&server=4", "server"), "4");
  EXPECT_EQ(FirstQueryValue("a=1", "server"), std::nullopt);
}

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
  EXPECT_FALSE(IsCompressibleType("text/htmlx"));
}

}  // namespace
}  // namespace msup::front
