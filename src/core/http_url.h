#pragma once
// Internal to core: the parts of an absolute http URL that a plain HTTP/1.1 client needs.

#include <string>
#include <string_view>

#include "util/error.h"

namespace msup::core {

struct HttpUrl {
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // "80" when the URL names none
  std::string target;  // path and query, "/" when empty
};

// Parses "http://host[:port][/path][?query]" (scheme letters in any case; a fragment is dropped).
// Other schemes, a missing host or a port that is not a number are errors.
Result<HttpUrl> ParseHttpUrl(std::string_view url);

// Resolves a redirect's Location against the URL it came from: absolute http URLs, "//host/..."
// and absolute or relative paths.
Result<HttpUrl> ResolveLocation(const HttpUrl& base, std::string_view location);

}  // namespace msup::core
