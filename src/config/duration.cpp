#include "config/duration.h"

#include <cstdint>
#include <limits>
#include <string>

namespace msup::config {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// The magnitude of the most negative duration; positive results must stay one below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The unit's length in nanoseconds, or 0 when the text names no unit.
uint64_t UnitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us") return kMicrosecond;
  if (unit == "\xC2\xB5s") return kMicrosecond;  // U+00B5 micro sign
  if (unit == "\xCE\xBCs") return kMicrosecond;  // U+03BC Greek small letter mu
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

Error Invalid(std::string_view text) { return Error::Format("invalid duration \"{}\"", text); }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return Invalid(text);

    // Integer part.
    uint64_t whole = 0;
    size_t digits = 0;
    while (digits < s.size() && IsDigit(s[digits])) {
      if (whole > (kLimit - 1) / 10) return Invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(s[digits] - '0');
      if (whole > kLimit) return Invalid(text);
      ++digits;
    }
    bool has_whole = digits > 0;
    s.remove_prefix(digits);

    // Fraction: digits beyond what fits in 63 bits are dropped, not rounded.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t n = 0;
      bool overflow = false;
      while (n < s.size() && IsDigit(s[n])) {
        if (!overflow) {
          if (fraction > (kLimit - 1) / 10) {
            overflow = true;
          } else {
            uint64_t next = fraction * 10 + static_cast<uint64_t>(s[n] - '0');
            if (next > kLimit - 1) {
              overflow = true;
            } else {
              fraction = next;
              scale *= 10;
            }
          }
        }
        ++n;
      }
      has_fraction = n > 0;
      s.remove_prefix(n);
    }
    if (!has_whole && !has_fraction) return Invalid(text);

    size_t unit_length = 0;
    while (unit_length < s.size() && s[unit_length] != '.' && !IsDigit(s[unit_length])) {
      ++unit_length;
    }
    if (unit_length == 0) return Error::Format("missing unit in duration \"{}\"", text);
    std::string_view unit_text = s.substr(0, unit_length);
    s.remove_prefix(unit_length);
    uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Error::Format("unknown unit \"{}\" in duration \"{}\"", unit_text, text);
    }

    if (whole > kLimit / unit) return Invalid(text);
    uint64_t value = whole * unit;
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (value > kLimit) return Invalid(text);
    }
    total += value;
    if (total > kLimit) return Invalid(text);
  }

  if (negative) {
    // total <= 2^63 here; negating in unsigned arithmetic reaches the most negative value too.
    return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  }
  if (total > kLimit - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Builds a short text from its end towards its start in a fixed buffer.
class BackwardText {
 public:
  void Put(char c) { buf_[--pos_] = c; }
  void Put(std::string_view text) {
    for (size_t i = text.size(); i > 0; --i) Put(text[i - 1]);
  }
  void PutInt(uint64_t value) {
    do {
      Put(static_cast<char>('0' + value % 10));
      value /= 10;
    } while (value > 0);
  }
  // Puts the `precision` fractional digits of `value` (".25" for 250 with precision 3), without
  // trailing zeros and without the point when they are all zero; returns the whole part.
  uint64_t PutFraction(uint64_t value, int precision) {
    bool print = false;
    for (int i = 0; i < precision; ++i) {
      uint64_t digit = value % 10;
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      value /= 10;
    }
    if (print) Put('.');
    return value;
  }
  std::string Text() const { return std::string(buf_ + pos_, sizeof(buf_) - pos_); }

 private:
  char buf_[40];  // the longest text, "-2562047h47m16.854775808s", has 25 bytes
  size_t pos_ = sizeof(buf_);
};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  int64_t count = duration.count();
  bool negative = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  if (negative) u = ~u + 1;
  if (u == 0) return "0s";

  BackwardText out;
  if (u < kSecond) {
    int precision = 0;
    if (u < kMicrosecond) {
      out.Put("ns");
    } else if (u < kMillisecond) {
      precision = 3;
      out.Put("\xC2\xB5s");  // µs
    } else {
      precision = 6;
      out.Put("ms");
    }
    out.PutInt(out.PutFraction(u, precision));
  } else {
    out.Put('s');
    u = out.PutFraction(u, 9);
    out.PutInt(u % 60);
    u /= 60;
    if (u > 0) {
      out.Put('m');
      out.PutInt(u % 60);
      u /= 60;
      if (u > 0) {
        out.Put('h');
        out.PutInt(u);
      }
    }
  }
  if (negative) out.Put('-');
  return out.Text();
}

}  // namespace msup::config
