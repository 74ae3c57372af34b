/*
 * Tests createSessionStore, which turns an HTTPConfig into a cookie store and a name prefix. The
 * tests build stores from small configs, then look at the options, the prefix, or the outcome of
 * encoding and decoding a cookie. Stores made directly with sessions::NewCookieStore show which
 * key signed a cookie.
 */
#include "config/session_store.h"

#include <gtest/gtest.h>

#include "config/configuration.h"

namespace msup::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The wanted value is in seconds, and std::nullopt stands for a config without the setting.
struct MaxAgeCase {
  const char* name;
  std::optional<nanoseconds> session_max_age;
  int64_t want;
};

// The duration is taken as floating-point seconds first, then truncated: a fraction that the
// double cannot hold beside large whole seconds rounds up before the cut.
TEST(CreateSessionStore, MaxAgeInWholeSecondsTruncatedTowardZero) {
  // Just above 2^24 doubles lie about 3.7 ns apart, so 16777216.999999999 is nearest to 16777217
  // and the cut keeps that. Just above 2^23 they lie about 1.9 ns apart, so 8388608.999999999
  // stays below 8388609 and is cut to 8388608.
  const MaxAgeCase cases[] = {
      {"absent", std::nullopt, 2592000},
      {"720h", hours(720), 2592000},
      {"1.5s", milliseconds(1500), 1},
      {"3600ns", nanoseconds(3600), 0},
      {"-90s", seconds(-90), -90},
      {"-1.5s", milliseconds(-1500), -1},
      {"16777216.999999999s", nanoseconds(16777216999999999), 16777217},
      {"-16777216.999999999s", nanoseconds(-16777216999999999), -16777217},
      {"8388608.999999999s", nanoseconds(8388608999999999), 8388608},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPConfig http;
    http.SessionKey = "secret";
    http.SessionMaxAge = c.session_max_age;
    sessions::CookieStore store = createSessionStore(http).cookies;
    EXPECT_EQ(store.Options.MaxAge, c.want);
    EXPECT_EQ(store.Options.SameSite, sessions::SameSiteMode::kLax);
    EXPECT_EQ(store.Options.Path, "/");
    ASSERT_EQ(store.Codecs.size(), 1u);
    // The lifetime is held twice, in the cookie options and in the codec, and both must agree.
    EXPECT_EQ(store.Codecs[0].max_age(), c.want);
  }
}

TEST(CreateSessionStore, SignsWithTheSessionKeyAndHonoursTheMaxAge) {
  HTTPConfig http;
  http.SessionKey = "secret";
  sessions::CookieStore store = createSessionStore(http).cookies;
  auto encoded = store.Codecs[0].Encode("s", {{"server", int64_t{2}}});
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_TRUE(sessions::NewCookieStore({"secret"}).Codecs[0].Decode("s", *encoded));
  EXPECT_FALSE(sessions::NewCookieStore({"other"}).Codecs[0].Decode("s", *encoded));

  // A negative lifetime turns every cookie away, fresh ones included.
  http.SessionMaxAge = seconds(-90);
  // The cookie was signed with the same key and name, so only its age can make this decode fail.
  auto expired = createSessionStore(http).cookies.Codecs[0].Decode("s", *encoded);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "securecookie: expired timestamp");
}

TEST(CreateSessionStore, AnEmptyOrMissingKeyStillSigns) {
  auto config = ParseConfiguration("http:\n  session_key: \"\"\n");
  ASSERT_TRUE(config) << config.error().message();
  for (const HTTPConfig& http : {config->HTTP, HTTPConfig{}}) {
    sessions::CookieStore store = createSessionStore(http).cookies;
    ASSERT_EQ(store.Codecs.size(), 1u);
    auto encoded = store.Codecs[0].Encode("current-server", {{"server", int64_t{1}}});
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_TRUE(store.Codecs[0].Decode("current-server", *encoded));
    EXPECT_FALSE(sessions::NewCookieStore({"secret"}).Codecs[0].Decode("current-server", *encoded));
  }
}

TEST(CreateSessionStore, KeepsOnlyAPrefixOfLettersDigitsAndUnderscores) {
  struct Step {
    const char* prefix;
    const char* kept;
  };
  // A prefix is kept whole or dropped: server-2 gives an empty text, not server. The bytes C3 A9
  // are a letter outside ASCII, and it does not count as one here.
  const Step steps[] = {
      {"server_2", "server_2"}, {"server-2", ""}, {"a b", ""},
      {"Ab_9", "Ab_9"},         {"", ""},         {"\xC3\xA9", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.prefix);
    HTTPConfig http;
    http.SessionPrefix = step.prefix;
    EXPECT_EQ(createSessionStore(http).prefix, step.kept);
  }
}

}  // namespace
}  // namespace msup::config
