/*
 * Fixes the duration syntax in both directions with tables: texts ParseDuration accepts and their
 * values, texts it refuses, and the canonical text FormatDuration gives. Formatted values are
 * parsed back too, so the two functions must agree up to both ends of the 64-bit nanosecond range.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace msup::config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Its magnitude is one more than that of kMax, so a parser that builds a positive signed value and
// negates it last would overflow here.
constexpr nanoseconds kMin{std::numeric_limits<int64_t>::min()};
constexpr nanoseconds kMax{std::numeric_limits<int64_t>::max()};

struct ParseCase {
  const char* text;
  nanoseconds want;
};

TEST(ParseDuration, AcceptsEveryUnitSignAndFraction) {
  // Zero is the one number that needs no unit; the table of refused texts has "1" and "1.5". In
  // 1h1m1.25s the parts add up to 3600 + 60 + 1 = 3661 s and 250 ms.
  const ParseCase cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"720h", hours(720)},
      {"1h30m", minutes(90)},
      {"1.5s", milliseconds(1500)},
      {"-90s", seconds(-90)},
      {"+5s", seconds(5)},
      {"300ms", milliseconds(300)},
      {"1us", microseconds(1)},
      {"1\xC2\xB5s", microseconds(1)},  // micro sign
      {"1\xCE\xBCs", microseconds(1)},  // Greek mu
      {"3ns", nanoseconds(3)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1h1m1.25s", seconds(3661) + milliseconds(250)},
      {"2s1s", seconds(3)},           // units may repeat, values add up
      {"1.0000000001s", seconds(1)},  // digits below a nanosecond are dropped
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDuration, RejectsMalformedAndOverflowingTexts) {
  // A sign may stand only at the front, hence "1h-1m" fails. The overflow cases lie just outside
  // the range: one nanosecond past either end, and 2562048h, the first whole hour that no longer
  // fits.
  const char* cases[] = {"",         "-",
                         "+",        ".",
                         "1",        "1.5",
                         "s",        "1x",
                         "1 s",      "1sm",
                         "h1",       "1h-1m",
                         "--1s",     ".s",
                         "1e3s",     "9223372036854775808ns",
                         "2562048h", "-9223372036854775809ns"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDuration(text));
  }
  auto unit = ParseDuration("5d");
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error().message(), "unknown unit \"d\" in duration \"5d\"");
  auto missing = ParseDuration("1.5");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing unit in duration \"1.5\"");
}

struct FormatCase {
  nanoseconds value;
  const char* want;
};

TEST(FormatDuration, WritesTheCanonicalText) {
  // From one second up, lower units are written even when zero, as in 720h0m0s, but leading zero
  // units are not. Below a second the largest fitting unit is used, so 1500 µs gives 1.5ms.
  const FormatCase cases[] = {
      {nanoseconds(0), "0s"},
      {hours(720), "720h0m0s"},
      {minutes(90), "1h30m0s"},
      {seconds(62) + milliseconds(250), "1m2.25s"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {microseconds(1500), "1.5ms"},
      {microseconds(2), "2\xC2\xB5s"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {nanoseconds(3), "3ns"},
      {seconds(-90), "-1m30s"},
      {nanoseconds(-1), "-1ns"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.value), c.want);
    // What is written reads back as the same value.
    auto back = ParseDuration(FormatDuration(c.value));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->count(), c.value.count());
  }
}

}  // namespace
}  // namespace msup::config
