#include "core/http_url.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace msup::core {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// Parses "host[:port]" followed by an optional target, as found after "http://".
Result<HttpUrl> ParseAuthorityAndTarget(std::string_view original, std::string_view rest) {
  std::string_view without_fragment = rest.substr(0, rest.find('#'));
  size_t target_start = without_fragment.find_first_of("/?");
  std::string_view authority = without_fragment.substr(0, target_start);
  std::string_view target =
      target_start == std::string_view::npos ? "" : without_fragment.substr(target_start);
  if (authority.find('@') != std::string_view::npos) {
    authority = authority.substr(authority.rfind('@') + 1);
  }

  HttpUrl url;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Error::Format("parse \"{}\": missing ']' in host", original);
    }
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::Format("parse \"{}\": invalid port", original);
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return Error::Format("parse \"{}\": missing host", original);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return Error::Format("parse \"{}\": invalid port \"{}\"", original, port);
  }
  url.port = port.empty() ? "80" : std::string(port);
  url.target = target.empty() ? "/" : std::string(target);
  if (url.target.front() == '?') url.target.insert(0, "/");
  return url;
}

}  // namespace

Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!StartsWithNoCase(url, kScheme)) {
    return Error::Format("parse \"{}\": not an http URL", url);
  }
  return ParseAuthorityAndTarget(url, url.substr(kScheme.size()));
}

Result<HttpUrl> ResolveLocation(const HttpUrl& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos &&
      location.find("://") < location.find_first_of("/?#")) {
    return ParseHttpUrl(location);
  }
  if (location.substr(0, 2) == "//") return ParseAuthorityAndTarget(location, location.substr(2));
  HttpUrl next = base;
  std::string_view target = location.substr(0, location.find('#'));
  if (target.empty()) return next;
  if (target.front() == '/') {
    next.target = std::string(target);
  } else if (target.front() == '?') {
    next.target = base.target.substr(0, base.target.find('?')) + std::string(target);
  } else {
    std::string path = base.target.substr(0, base.target.find('?'));
    next.target = path.substr(0, path.rfind('/') + 1) + std::string(target);
  }
  return next;
}

}  // namespace msup::core
