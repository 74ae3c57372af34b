#pragma once
// Duration texts as config.yml and the log lines write them: "720h0m0s", "1.5s", "250ms".

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace msup::config {

// Parses an optional sign, then one or more decimal numbers each followed by a unit among
// ns, us, µs, ms, s, m, h ("1h30m", "-1.5s"). "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The canonical text: largest unit first, "720h0m0s", "1m2.25s", "1.5s"; below one second
// "ms", "µs" or "ns" with a decimal fraction; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace msup::config
