#pragma once
// Times as the store writes them: RFC 3339 texts with up to nine fractional digits and the zone
// offset ("2026-12-14T07:11:03.5+01:00"); the zero time is "0001-01-01T00:00:00Z".

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace msup::store {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero time (year 1).
  int64_t seconds = -62135596800;
  int32_t nanos = 0;
  // Zone offset east of UTC, used only for the text form.
  int32_t offset_seconds = 0;

  // The current local time.
  static Timestamp Now();
  bool IsZero() const { return seconds == -62135596800 && nanos == 0; }
  // The RFC 3339 text; trailing zeros of the fraction are left out, as is an all-zero fraction.
  std::string Format() const;
  // Reads the RFC 3339 text written by Format (fraction of 1 to 9 digits, "Z" or +hh:mm/-hh:mm).
  // Every field is range-checked, the day against the length of its month.
  static Result<Timestamp> Parse(std::string_view text);

  // Orders instants; the offset plays no part.
  friend bool operator<(const Timestamp& a, const Timestamp& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
  }
};

}  // namespace msup::store
