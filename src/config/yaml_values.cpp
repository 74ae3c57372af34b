#include "config/yaml_values.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "config/duration.h"

namespace msup::config::yaml {
namespace {

// Plain scalars are resolved by their text; quoted ones (tag "!") are always text.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

bool IsAbsent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

std::string Describe(const YAML::Node& node) {
  if (node.IsMap()) return "a mapping";
  if (node.IsSequence()) return "a sequence";
  return fmt::format("\"{}\"", node.Scalar());
}

// The YAML 1.1 boolean texts, as the instance program's reader takes them.
std::optional<bool> BoolText(std::string_view text) {
  static constexpr std::array<std::string_view, 11> kTrue = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> kFalse = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// A YAML 1.1 integer: optional sign, then decimal, 0b binary, 0x hex or 0-prefixed octal
// digits, with '_' separators allowed. Anything else, or a value beyond 64 bits, is nothing.
std::optional<int64_t> IntText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_') return std::nullopt;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  bool any_digit = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : text) {
    if (c == '_') continue;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (magnitude > (limit - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
    any_digit = true;
  }
  if (!any_digit) return std::nullopt;
  if (negative) return static_cast<int64_t>(~magnitude + 1);
  return static_cast<int64_t>(magnitude);
}

// The length of the well-formed UTF-8 sequence at the start of `s` (shortest form, no
// surrogates, at most U+10FFFF), or 0 when there is none.
size_t Utf8SequenceLength(std::string_view s) {
  auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// The scalar's text as UTF-8. The YAML library decodes the escapes \N and \_ of double-quoted
// scalars into the single bytes 0x85 and 0xA0 instead of the UTF-8 of U+0085 and U+00A0; such a
// byte cannot be part of well-formed UTF-8 where it stands, so it is put right here. Any other
// byte outside a well-formed sequence means the file is not UTF-8, and the read fails rather
// than passing on bytes that no YAML reader accepts.
std::string Utf8Text(const YAML::Node& node, std::string_view path) {
  const std::string& raw = node.Scalar();
  std::string text;
  text.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    size_t length = Utf8SequenceLength(rest);
    if (length > 0) {
      text.append(rest.substr(0, length));
      rest.remove_prefix(length);
      continue;
    }
    unsigned char stray = static_cast<unsigned char>(rest.front());
    if (stray != 0x85 && stray != 0xA0) {
      throw DecodeError(fmt::format("yaml: line {}: {}: the text is not valid UTF-8",
                                    node.Mark().line + 1, path));
    }
    text += '\xC2';
    text += static_cast<char>(stray);
    rest.remove_prefix(1);
  }
  return text;
}

}  // namespace

void Fail(const YAML::Node& node, std::string_view path, std::string_view expected) {
  throw DecodeError(fmt::format("yaml: line {}: {}: cannot read {} as {}", node.Mark().line + 1,
                                path, Describe(node), expected));
}

bool Bool(const YAML::Node& node, std::string_view path) {
  if (IsAbsent(node)) return false;
  if (node.IsScalar() && (IsPlain(node) || node.Tag() == "tag:yaml.org,2002:bool")) {
    if (auto value = BoolText(node.Scalar())) return *value;
  }
  Fail(node, path, "a boolean");
}

int64_t Int(const YAML::Node& node, std::string_view path) {
  if (IsAbsent(node)) return 0;
  if (node.IsScalar() && (IsPlain(node) || node.Tag() == "tag:yaml.org,2002:int")) {
    if (auto value = IntText(node.Scalar())) return *value;
  }
  Fail(node, path, "an integer");
}

std::string Text(const YAML::Node& node, std::string_view path) {
  if (IsAbsent(node)) return "";
  if (!node.IsScalar()) Fail(node, path, "a text");
  return Utf8Text(node, path);
}

std::chrono::nanoseconds Duration(const YAML::Node& node, std::string_view path) {
  auto value = OptionalDuration(node, path);
  return value ? *value : std::chrono::nanoseconds(0);
}

std::optional<std::chrono::nanoseconds> OptionalDuration(const YAML::Node& node,
                                                         std::string_view path) {
  if (IsAbsent(node)) return std::nullopt;
  if (!node.IsScalar()) Fail(node, path, "a duration");
  if (IsPlain(node)) {
    if (auto count = IntText(node.Scalar())) return std::chrono::nanoseconds(*count);
  }
  auto parsed = ParseDuration(node.Scalar());
  if (!parsed) {
    throw DecodeError(
        fmt::format("yaml: line {}: {}: {}", node.Mark().line + 1, path, parsed.error().message()));
  }
  return *parsed;
}

std::vector<std::string> TextList(const YAML::Node& node, std::string_view path) {
  std::vector<std::string> list;
  if (IsAbsent(node)) return list;
  if (!node.IsSequence()) Fail(node, path, "a list");
  for (const auto& item : node) list.push_back(Text(item, path));
  return list;
}

std::vector<int64_t> IntList(const YAML::Node& node, std::string_view path) {
  std::vector<int64_t> list;
  if (IsAbsent(node)) return list;
  if (!node.IsSequence()) Fail(node, path, "a list");
  for (const auto& item : node) list.push_back(Int(item, path));
  return list;
}

}  // namespace msup::config::yaml
