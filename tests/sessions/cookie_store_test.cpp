#include "sessions/cookie_store.h"

#include <gtest/gtest.h>

namespace msup::sessions {
namespace {

constexpr int64_t kNow = 1767323045;  // 2026-01-02T03:04:05Z

const std::map<std::string, Value> kValues = {
    {"server", int64_t{3}},
    {"negative", int64_t{-9007199254740993}},
    {"name", std::string("Grüße \"x\" | y")},
    {"flag", true},
    {"ratio", 0.25},
    {"whole", 2.0},  // stays a double, not an integer
};

SecureCookie Codec(std::string key, int64_t max_age = kDefaultMaxAge) {
  SecureCookie codec(std::move(key));
  codec.MaxAge(max_age);
  return codec;
}

TEST(SecureCookie, RoundTripsEveryValueKind) {
  SecureCookie codec = Codec("key");
  auto encoded = codec.EncodeAt("current-server", kValues, kNow);
  ASSERT_TRUE(encoded) << encoded.error().message();
  for (char c : *encoded) {
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *encoded;
  }
  auto decoded = codec.DecodeAt("current-server", *encoded, kNow);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, kValues);
}

TEST(SecureCookie, RejectsWhatItDidNotSign) {
  SecureCookie codec = Codec("key");
  std::string good = *codec.EncodeAt("current-server", kValues, kNow);
  std::string tampered = good;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    SecureCookie codec;
    std::string cookie_name;
    std::string value;
  };
  const Case cases[] = {
      {"TamperedValue", codec, "current-server", tampered},
      {"OtherKey", Codec("other key"), "current-server", good},
      {"OtherCookieName", codec, "other", good},
      {"Truncated", codec, "current-server", good.substr(0, good.size() - 4)},
      {"Empty", codec, "current-server", ""},
      {"NotBase64", codec, "current-server", "!!!!"},
      {"NoSeparators", codec, "current-server", "YWJj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.codec.DecodeAt(c.cookie_name, c.value, kNow);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "securecookie: the value is not valid");
  }
}

TEST(SecureCookie, ChecksTheTimestampAgainstTheMaxAge) {
  std::string old = *Codec("key").EncodeAt("s", kValues, kNow - 100);
  EXPECT_TRUE(Codec("key", 100).DecodeAt("s", old, kNow));
  auto expired = Codec("key", 99).DecodeAt("s", old, kNow);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "securecookie: expired timestamp");

  // Max age 0 turns the check off, even for a ten-year-old cookie.
  std::string ancient = *Codec("key").EncodeAt("s", kValues, kNow - 10 * 365 * 86400);
  EXPECT_TRUE(Codec("key", 0).DecodeAt("s", ancient, kNow));
  // A negative max age refuses even a cookie made this second.
  std::string fresh = *Codec("key").EncodeAt("s", kValues, kNow);
  EXPECT_FALSE(Codec("key", -90).DecodeAt("s", fresh, kNow));
}

TEST(SecureCookie, RefusesOverlongValuesBothWays) {
  SecureCookie codec = Codec("key");
  auto too_long = codec.EncodeAt("s", {{"blob", std::string(4000, 'x')}}, kNow);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "securecookie: the value is too long");
  EXPECT_TRUE(codec.EncodeAt("s", {{"blob", std::string(2000, 'x')}}, kNow));

  auto decoded = codec.DecodeAt("s", std::string(kMaxEncodedLength + 1, 'A'), kNow);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "securecookie: the value is too long");
}

// The empty key is a key like any other: the front still remembers the browser's server.
TEST(CookieStore, SignsAndReadsWithAnEmptyKey) {
  CookieStore store = NewCookieStore({""});
  Registry first({});
  auto session = store.Get(first, "current-server");
  ASSERT_TRUE(session) << session.error().message();
  (*session)->Values["server"] = int64_t{2};
  auto header = store.Save(**session);
  ASSERT_TRUE(header) << header.error().message();
  std::string cookie = header->substr(0, header->find(';'));

  Registry next({cookie});
  auto back = store.Get(next, "current-server");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_FALSE((*back)->load_error) << (*back)->load_error->message();
  EXPECT_FALSE((*back)->IsNew);
  EXPECT_EQ((*back)->Values.at("server"), Value{int64_t{2}});

  // Still signed: other keys and the empty key do not accept each other's cookies.
  std::string value = cookie.substr(cookie.find('=') + 1);
  EXPECT_FALSE(Codec("key").Decode("current-server", value));
  std::string keyed = *Codec("key").Encode("current-server", kValues);
  EXPECT_FALSE(Codec("").Decode("current-server", keyed));
}

TEST(NewCookieStore, OneCodecPerKeyPairAndDefaultOptions) {
  for (auto [keys, codecs] : {std::pair<std::vector<std::string>, size_t>{{"a"}, 1},
                              {{"a", "b"}, 1},
                              {{"a", "b", "c"}, 2},
                              {{}, 0}}) {
    CookieStore store = NewCookieStore(keys);
    ASSERT_EQ(store.Codecs.size(), codecs);
    for (const auto& codec : store.Codecs) EXPECT_EQ(codec.max_age(), 2592000);
    EXPECT_EQ(store.Options.Path, "/");
    EXPECT_EQ(store.Options.MaxAge, 2592000);
    EXPECT_EQ(store.Options.Domain, "");
    EXPECT_FALSE(store.Options.Secure);
    EXPECT_FALSE(store.Options.HttpOnly);
    EXPECT_EQ(store.Options.SameSite, SameSiteMode::kNotSet);
  }
}

// The value of the cookie in a Set-Cookie header value "name=value; ...".
std::string CookieValueOf(const std::string& header) {
  size_t eq = header.find('=');
  size_t end = header.find(';');
  return header.substr(eq + 1, end - eq - 1);
}

TEST(CookieStore, SavedSessionComesBackInTheNextRequest) {
  CookieStore store = NewCookieStore({"key"});
  Registry first({});
  auto got = store.Get(first, "current-server");
  ASSERT_TRUE(got) << got.error().message();
  Session* session = *got;
  EXPECT_FALSE(session->load_error);
  EXPECT_TRUE(session->IsNew);
  EXPECT_EQ(session->store, &store);
  session->Options.SameSite = SameSiteMode::kLax;
  session->Values["server"] = int64_t{2};
  auto header = store.Save(*session);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->rfind("current-server=", 0), 0u) << *header;
  EXPECT_NE(header->find("; Path=/; Expires="), std::string::npos) << *header;
  EXPECT_NE(header->find("; Max-Age=2592000; SameSite=Lax"), std::string::npos) << *header;
  // The store's own options are untouched by the session's change.
  EXPECT_EQ(store.Options.SameSite, SameSiteMode::kNotSet);

  Registry second({"theme=dark; current-server=" + CookieValueOf(*header) + "; x=1"});
  auto loaded = store.Get(second, "current-server");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE((*loaded)->load_error);
  EXPECT_FALSE((*loaded)->IsNew);
  EXPECT_EQ((*loaded)->Values, session->Values);
}

TEST(CookieStore, TwoLookupsInOneRequestShareTheSession) {
  CookieStore store = NewCookieStore({"key"});
  Registry registry({"current-server=garbage"});
  auto a = store.Get(registry, "current-server");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE((*a)->load_error);  // the decode error stays with the cached session
  std::string a_error = (*a)->load_error->message();
  (*a)->Values["server"] = int64_t{1};
  auto b = store.Get(registry, "current-server");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  ASSERT_TRUE((*b)->load_error);
  EXPECT_EQ((*b)->load_error->message(), a_error);
  EXPECT_EQ(std::get<int64_t>((*b)->Values.at("server")), 1);
}

TEST(CookieStore, CookieFromAnotherKeyGivesAnEmptyNewSession) {
  CookieStore other = NewCookieStore({"other key"});
  Session session;
  session.name = "current-server";
  session.Values["server"] = int64_t{4};
  std::string header = *other.Save(session);

  CookieStore store = NewCookieStore({"key"});
  Registry registry({"current-server=" + CookieValueOf(header)});
  auto loaded = store.Get(registry, "current-server");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE((*loaded)->load_error);
  EXPECT_EQ((*loaded)->load_error->message(), "securecookie: the value is not valid");
  EXPECT_TRUE((*loaded)->IsNew);
  EXPECT_TRUE((*loaded)->Values.empty());
}

// Key rotation: the first codec signs, every codec is tried in turn when reading, and a
// cookie that none accepts carries the first codec's error.
TEST(CookieStore, ReadsWithEachCodecInTurnAndSignsWithTheFirst) {
  CookieStore rotated = NewCookieStore({"new key", "", "old key", ""});
  ASSERT_EQ(rotated.Codecs.size(), 2u);
  CookieStore old_only = NewCookieStore({"old key"});
  CookieStore new_only = NewCookieStore({"new key"});
  Session session;
  session.name = "current-server";
  session.Values["server"] = int64_t{7};

  // An old cookie fails the first codec and is read by the second.
  std::string old_header = *old_only.Save(session);
  Registry with_old({"current-server=" + CookieValueOf(old_header)});
  auto loaded = rotated.Get(with_old, "current-server");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE((*loaded)->load_error);
  EXPECT_FALSE((*loaded)->IsNew);
  EXPECT_EQ((*loaded)->Values, session.Values);

  // Saving signs with the first codec: only the new key reads the result.
  auto saved = rotated.Save(session);
  ASSERT_TRUE(saved) << saved.error().message();
  Registry with_new({"current-server=" + CookieValueOf(*saved)});
  EXPECT_FALSE((*new_only.Get(with_new, "current-server"))->load_error);
  Registry again({"current-server=" + CookieValueOf(*saved)});
  EXPECT_TRUE((*old_only.Get(again, "current-server"))->load_error);

  // A cookie that no codec accepts carries the first codec's error: here the first codec's
  // lifetime is over ("expired"), while the second does not know the key ("not valid").
  rotated.Codecs[0].MaxAge(-1);
  Registry refused_registry({"current-server=" + CookieValueOf(*saved)});
  auto refused = rotated.Get(refused_registry, "current-server");
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_TRUE((*refused)->load_error);
  EXPECT_EQ((*refused)->load_error->message(), "securecookie: expired timestamp");
  EXPECT_TRUE((*refused)->IsNew);
  EXPECT_TRUE((*refused)->Values.empty());
}

TEST(CookieStore, UsesTheFirstCookieOfTheName) {
  CookieStore store = NewCookieStore({"key"});
  Session session;
  session.name = "s";
  session.Values["server"] = int64_t{1};
  std::string one = CookieValueOf(*store.Save(session));
  session.Values["server"] = int64_t{2};
  std::string two = CookieValueOf(*store.Save(session));

  Registry registry({"a=b; s=" + one, "s=" + two});
  auto loaded = store.Get(registry, "s");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_FALSE((*loaded)->load_error) << (*loaded)->load_error->message();
  EXPECT_EQ(std::get<int64_t>((*loaded)->Values.at("server")), 1);
}

TEST(CookieStore, RefusesInvalidCookieNames) {
  CookieStore store = NewCookieStore({"key"});
  Registry registry({});
  for (std::string name : {"", "a b", "a;b", "a=b", "a,b", "a\"b", "caf\xC3\xA9", "a\tb"}) {
    SCOPED_TRACE(name);
    auto session = store.Get(registry, name);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "sessions: invalid character in cookie name: " + name);
    auto made = store.New(registry, name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), session.error().message());
  }
  auto session = store.Get(registry, "A-z_0.9!#$%&'*+^`|~");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_NE(*session, nullptr);
  EXPECT_FALSE((*session)->load_error);

  Session unnamed;  // never looked up, so it has no cookie name
  auto saved = store.Save(unnamed);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "sessions: invalid character in cookie name: ");
}

TEST(CookieStore, WithoutCodecsEveryDecodeAndEncodeFails) {
  CookieStore store = NewCookieStore({});
  Registry registry({"s=abc"});
  auto session = store.Get(registry, "s");
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE((*session)->load_error);
  EXPECT_EQ((*session)->load_error->message(), "securecookie: no codecs provided");
  EXPECT_FALSE(store.Save(**session));
}

struct NewCookieCase {
  const char* name;
  Options options;
  const char* want;
};

const NewCookieCase kNewCookieCases[] = {
    {"SessionCookie", {"/", "", 0, false, false, SameSiteMode::kNotSet}, "n=v; Path=/"},
    {"MaxAgePositive",
     {"/", "", 3600, false, false, SameSiteMode::kLax},
     "n=v; Path=/; Expires=Fri, 02 Jan 2026 04:04:05 GMT; Max-Age=3600; SameSite=Lax"},
    {"MaxAgeNegative",
     {"/", "", -90, false, false, SameSiteMode::kNotSet},
     "n=v; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0"},
    {"AllAttributes",
     {"/app", "example.test", 2592000, true, true, SameSiteMode::kStrict},
     "n=v; Path=/app; Domain=example.test; Expires=Sun, 01 Feb 2026 03:04:05 GMT; "
     "Max-Age=2592000; Secure; HttpOnly; SameSite=Strict"},
    {"SameSiteNone", {"", "", 0, true, false, SameSiteMode::kNone}, "n=v; Secure; SameSite=None"},
    {"AttributeBreakersDropped",
     {"/a;b\r\n", "x;y", 0, false, false, SameSiteMode::kNotSet},
     "n=v; Path=/ab; Domain=xy"},
};

class NewCookieTest : public ::testing::TestWithParam<NewCookieCase> {};

TEST_P(NewCookieTest, Text) {
  const NewCookieCase& c = GetParam();
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  EXPECT_EQ(NewCookie("n", "v", c.options, now), c.want);
}

void PrintTo(const NewCookieCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Options, NewCookieTest, ::testing::ValuesIn(kNewCookieCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace msup::sessions
