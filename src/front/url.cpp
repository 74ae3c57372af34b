#include "front/url.h"

#include <charconv>

#include "util/path.h"

namespace msup::front {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) {
        return Error::Format("invalid URL escape \"{}\"", text.substr(i, 3));
      }
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Error::Format("invalid URL escape \"{}\"", text.substr(i, 3));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::string> PathUnescape(std::string_view text) { return Unescape(text, false); }

std::optional<std::string> FirstQueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto name = Unescape(raw_key, true);
    if (!name || *name != key) continue;
    auto value = Unescape(raw_value, true);
    if (!value) continue;
    return *value;
  }
  return std::nullopt;
}

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && IsDigit(c);
  if (!all_digits) return Error::Format("parsing \"{}\": invalid syntax", text);
  int64_t value = 0;
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = text[0] == '+' ? text.substr(1) : text;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Error::Format("parsing \"{}\": value out of range", text);
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Error::Format("parsing \"{}\": invalid syntax", text);
  }
  return value;
}

std::string ResolveRedirect(std::string_view target, std::string_view request_path) {
  if (NamesSchemeOrHost(target)) return std::string(target);
  std::string url(target);
  std::string old_path = request_path.empty() ? "/" : std::string(request_path);
  if (url.empty() || url[0] != '/') {
    url = old_path.substr(0, old_path.rfind('/') + 1) + url;
  }
  std::string query;
  if (size_t q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  bool trailing = !url.empty() && url.back() == '/';
  url = pathutil::CleanPath(url);
  if (trailing && url.back() != '/') url += '/';
  return url + query;
}

std::string EscapeForHeader(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool NamesSchemeOrHost(std::string_view target) {
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;  // not a valid URL
  }
  // Browsers read a backslash like a slash at the start of a path.
  if (target.size() >= 2 && (target[0] == '/' || target[0] == '\\') &&
      (target[1] == '/' || target[1] == '\\')) {
    return true;
  }
  if (!target.empty() && target[0] == '\\') return true;
  std::string_view no_fragment = target.substr(0, target.find('#'));
  for (size_t i = 0; i < no_fragment.size(); ++i) {
    char c = no_fragment[i];
    if (IsLetter(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') return true;  // a scheme, or a missing one before ':'
    break;
  }
  // Without a scheme, a colon in the first path segment makes the text unreadable as a URL.
  std::string_view first_segment = no_fragment.substr(0, no_fragment.find_first_of("/?"));
  return first_segment.find(':') != std::string_view::npos;
}

}  // namespace msup::front
