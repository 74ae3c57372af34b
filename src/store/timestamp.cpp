/*
 * Reads the system clock and converts between RFC 3339 text and a timestamp made of UTC seconds
 * since 1970, nanoseconds and a local offset in seconds. Format adds the offset to get the
 * wall-clock time and Parse subtracts it again, so the offset changes how an instant is shown, not
 * which instant it is. Dates go through day counts, with divisions that round down so that times
 * before 1970 work too.
 */
#include "store/timestamp.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace msup::store {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, so the leap day falls at the end of the year. 1970-01-01
  // becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives
  // day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // 146097 days make 400 years; the shift by 146096 makes the division round down for negative day
  // counts.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Needs a month from 1 to 12, as it indexes the table; Parse checks that first.
int64_t DaysInMonth(int64_t year, int64_t month) {
  static constexpr int64_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Checks the length before reading. On a non-digit, `out` may hold part of the number, so it
// counts only when the result is true.
bool Digits(std::string_view text, size_t pos, size_t count, int64_t& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::Now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Timestamp t;
  // Rounding down keeps nanos in 0 to 999999999: 1 ns before 1970 gives seconds -1 and nanos
  // 999999999.
  t.seconds = FloorDiv(ns, 1000000000);
  t.nanos = static_cast<int32_t>(ns - t.seconds * 1000000000);
  // The local offset is the local wall-clock time read as UTC, less the time itself.
  try {
    std::tm local = fmt::localtime(static_cast<std::time_t>(t.seconds));
    int64_t wall = DaysFromCivil(int64_t{local.tm_year} + 1900, unsigned(local.tm_mon + 1),
                                 unsigned(local.tm_mday)) *
                       86400 +
                   local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    t.offset_seconds = static_cast<int32_t>(wall - t.seconds);
  } catch (const fmt::format_error&) {
    // No local time for this instant: the offset stays 0 (UTC).
  }
  return t;
}

std::string Timestamp::Format() const {
  int64_t local = seconds + offset_seconds;
  int64_t days = FloorDiv(local, 86400);
  int64_t rest = local - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day,
                                rest / 3600, rest / 60 % 60, rest % 60);
  if (nanos != 0) {
    // Nine digits first, so leading zeros survive; then trailing zeros go: 50000000 becomes ".05".
    // Since nanos is not zero here, a digit remains.
    std::string fraction = fmt::format("{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  if (offset_seconds == 0) {
    out += "Z";
  } else {
    int32_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out +=
        fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Timestamp> Timestamp::Parse(std::string_view text) {
  auto bad = [&] { return Error::Format("parsing time \"{}\": not an RFC 3339 time", text); };
  int64_t year, month, day, hour, minute, second;
  // The shortest valid form, ending in Z, has 20 characters. This check comes first so that the
  // fixed positions below, and text[19] later, exist.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) ||
      text[16] != ':' || !Digits(text, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  // A day the month does not have is refused rather than carried into the next month.
  if (day > DaysInMonth(year, month)) {
    return Error::Format("parsing time \"{}\": day out of range", text);
  }
  Timestamp t;
  t.nanos = 0;
  size_t pos = 19;
  if (text[pos] == '.') {
    size_t start = ++pos;
    int64_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start >= 9) return bad();
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales to nanoseconds: ".25" reads as 25 and is multiplied by ten seven times to give
    // 250000000.
    for (size_t i = pos - start; i < 9; ++i) nanos *= 10;
    t.nanos = static_cast<int32_t>(nanos);
  }
  if (pos < text.size() && text[pos] == 'Z' && pos + 1 == text.size()) {
    t.offset_seconds = 0;
  } else {
    int64_t oh, om;
    // The length test comes first, so the positions after it are in range and nothing can follow
    // the offset.
    if (pos + 6 != text.size() || (text[pos] != '+' && text[pos] != '-') ||
        !Digits(text, pos + 1, 2, oh) || text[pos + 3] != ':' || !Digits(text, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    t.offset_seconds = static_cast<int32_t>((oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1));
  }
  int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  // 1970-01-01T01:00:00+01:00 has local 3600 and offset 3600, which gives 0.
  t.seconds = local - t.offset_seconds;
  return t;
}

}  // namespace msup::store
