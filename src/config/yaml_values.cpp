#include "config/yaml_values.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "config/duration.h"

namespace msup::config::yaml {
namespace {

// Untagged plain scalars are resolved by their text; quoted and block ones are always text.
bool IsPlain(const Node& node) { return node.plain && node.tag.empty(); }

bool IsAbsent(const Node& node) { return node.IsNull(); }

std::string Describe(const Node& node) {
  if (node.IsMap()) return "a mapping";
  if (node.IsSequence()) return "a sequence";
  return fmt::format("\"{}\"", node.text);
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

// The code point of the well-formed UTF-8 sequence at the start of `s` (shortest form, no
// surrogates, at most U+10FFFF) and its length in bytes; a byte outside such a sequence comes
// back alone, as length 1 and code point kNotUtf8.
struct CodePoint {
  char32_t value;
  size_t length;
};
constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

CodePoint NextCodePoint(std::string_view s) {
  auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0) return {kNotUtf8, 1};
  char32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (!continuation(i)) return {kNotUtf8, 1};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (overlong || surrogate || value > 0x10FFFF) return {kNotUtf8, 1};
  return {value, length};
}

// ---- Writing ----

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The end of the run of characters from `from` on that satisfy `pred`.
template <class Pred>
size_t Span(std::string_view s, size_t from, Pred pred) {
  while (from < s.size() && pred(s[from])) ++from;
  return from;
}

// [eE][-+][0-9]+ (the sign optional when `sign_optional`) filling the rest of `s` from `i`.
bool IsExponent(std::string_view s, size_t i, bool sign_optional) {
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
  ++i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    ++i;
  } else if (!sign_optional) {
    return false;
  }
  size_t end = Span(s, i, IsDigit);
  return end > i && end == s.size();
}

// (:[0-5]?[0-9])+ from `i`; returns the position after it, or npos when there is none.
size_t Base60Tail(std::string_view s, size_t i) {
  size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t end = Span(s, i + 1, IsDigit);
    size_t n = end - (i + 1);
    if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return std::string_view::npos;
    i = end;
    ++groups;
  }
  return groups > 0 ? i : std::string_view::npos;
}

bool IsDigitOrUnderscore(char c) { return IsDigit(c) || c == '_'; }

// YAML 1.1 integers without their sign: 0b…, 0x…, 0… octal, decimal, base 60; and YAML 1.2's 0o….
bool IsInteger(std::string_view r) {
  if (r.empty()) return false;
  auto rest_all = [&](size_t from, auto pred) {
    return from < r.size() && Span(r, from, pred) == r.size();
  };
  if (r.size() >= 2 && r[0] == '0') {
    if (r[1] == 'b') return rest_all(2, [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (r[1] == 'x') return rest_all(2, [](char c) { return IsHex(c) || c == '_'; });
    if (r[1] == 'o') return rest_all(2, IsOctal);
  }
  if (r[0] == '0') return Span(r, 1, [](char c) { return IsOctal(c) || c == '_'; }) == r.size();
  if (r[0] < '1' || r[0] > '9') return false;
  size_t i = Span(r, 1, IsDigitOrUnderscore);
  if (i == r.size()) return true;
  return Base60Tail(r, i) == r.size();
}

// Floats without their sign, as YAML 1.1 (several dots allowed, base 60) and YAML 1.2 readers
// take them.
bool IsFloat(std::string_view r) {
  // ([0-9][0-9_]*)?\.[0-9._]*([eE][-+][0-9]+)?
  size_t i = r.empty() || IsDigit(r[0]) ? Span(r, 0, IsDigitOrUnderscore) : 0;
  if (i < r.size() && r[i] == '.') {
    size_t end = Span(r, i + 1, [](char c) { return IsDigit(c) || c == '.' || c == '_'; });
    if (end == r.size() || IsExponent(r, end, false)) return true;
  }
  // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  if (!r.empty() && IsDigit(r[0])) {
    size_t tail = Base60Tail(r, Span(r, 1, IsDigitOrUnderscore));
    if (tail != std::string_view::npos && tail < r.size() && r[tail] == '.' &&
        Span(r, tail + 1, IsDigitOrUnderscore) == r.size()) {
      return true;
    }
  }
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t j = 0;
  if (!r.empty() && r[0] == '.') {
    j = Span(r, 1, IsDigit);
    if (j == 1) return false;
  } else {
    j = Span(r, 0, IsDigit);
    if (j == 0) return false;
    if (j < r.size() && r[j] == '.') j = Span(r, j + 1, IsDigit);
  }
  return j == r.size() || IsExponent(r, j, true);
}

// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}, alone or followed by a time.
bool IsTimestamp(std::string_view s) {
  if (Span(s, 0, IsDigit) != 4 || s.size() < 5 || s[4] != '-') return false;
  size_t month = Span(s, 5, IsDigit);
  if (month - 5 < 1 || month - 5 > 2 || month >= s.size() || s[month] != '-') return false;
  size_t day = Span(s, month + 1, IsDigit);
  if (day - (month + 1) < 1 || day - (month + 1) > 2) return false;
  return day == s.size() || s[day] == 'T' || s[day] == 't' || s[day] == ' ' || s[day] == '\t';
}

// True when a YAML 1.1 reader (the instance program's among them) would take the plain text
// for something other than a string: null, a boolean, a number, a timestamp, merge or value.
bool ResolvesToNonString(std::string_view text) {
  static constexpr std::string_view kWords[] = {"~", "null", "Null", "NULL", "<<",
                                                "=", ".nan", ".NaN", ".NAN"};
  for (std::string_view word : kWords) {
    if (text == word) return true;
  }
  if (BoolText(text)) return true;
  std::string_view r = text;
  if (!r.empty() && (r[0] == '-' || r[0] == '+')) r.remove_prefix(1);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  return IsInteger(r) || IsFloat(r) || IsTimestamp(text);
}

// Code points that may not stand raw in the written file: those outside YAML's printable set
// (C0 and C1 controls, DEL, U+FFFE, U+FFFF; tab, line feed and carriage return are printable but
// are escaped all the same), the ones that YAML reads as line breaks (NEL, LS, PS) and the byte
// order mark.
bool MustEscape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

bool NeedsQuotes(std::string_view text) {
  if (text.empty() || ResolvesToNonString(text)) return true;
  constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`?:";
  char first = text.front();
  if (kIndicators.find(first) != std::string_view::npos) return true;
  if (first == '-' && (text.size() == 1 || text[1] == ' ' || text[1] == '\t')) return true;
  if (first == ' ' || first == '\t' || text.back() == ' ' || text.back() == '\t') return true;
  if (text.back() == ':') return true;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos)
    return true;
  std::string_view rest = text;
  while (!rest.empty()) {
    CodePoint c = NextCodePoint(rest);
    if (c.value != kNotUtf8 && MustEscape(c.value)) return true;
    rest.remove_prefix(c.length);
  }
  return false;
}

std::string DoubleQuoted(std::string_view text) {
  std::string out = "\"";
  std::string_view rest = text;
  while (!rest.empty()) {
    CodePoint c = NextCodePoint(rest);
    std::string_view raw = rest.substr(0, c.length);
    rest.remove_prefix(c.length);
    switch (c.value) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (c.value != kNotUtf8 && MustEscape(c.value)) {
      out += c.value <= 0xFF ? fmt::format("\\x{:02X}", static_cast<unsigned>(c.value))
                             : fmt::format("\\u{:04X}", static_cast<unsigned>(c.value));
      continue;
    }
    out += raw;  // printable code points as they are; bytes that are not UTF-8 unchanged
  }
  out += '"';
  return out;
}

}  // namespace

void Fail(const Node& node, std::string_view path, std::string_view expected) {
  throw DecodeError(fmt::format("yaml: line {}: {}: cannot read {} as {}", node.line + 1, path,
                                Describe(node), expected));
}

bool Bool(const Node& node, std::string_view path) {
  if (IsAbsent(node)) return false;
  if (node.IsScalar() && (IsPlain(node) || node.tag == "tag:yaml.org,2002:bool")) {
    if (auto value = BoolText(node.text)) return *value;
  }
  Fail(node, path, "a boolean");
}

int64_t Int(const Node& node, std::string_view path) {
  if (IsAbsent(node)) return 0;
  if (node.IsScalar() && (IsPlain(node) || node.tag == "tag:yaml.org,2002:int")) {
    if (auto value = IntText(node.text)) return *value;
  }
  Fail(node, path, "an integer");
}

std::string Text(const Node& node, std::string_view path) {
  if (IsAbsent(node)) return "";
  if (!node.IsScalar()) Fail(node, path, "a text");
  return node.text;  // the reader has checked that the file is UTF-8
}

std::chrono::nanoseconds Duration(const Node& node, std::string_view path) {
  if (IsAbsent(node)) return std::chrono::nanoseconds(0);
  if (!node.IsScalar()) Fail(node, path, "a duration");
  auto parsed = ParseDuration(node.text);
  if (parsed) return *parsed;
  if (IsPlain(node) && IntText(node.text)) {
    throw DecodeError(
        fmt::format("yaml: line {}: {}: the duration \"{}\" needs a unit, as in {}s or {}m",
                    node.line + 1, path, node.text, node.text, node.text));
  }
  throw DecodeError(
      fmt::format("yaml: line {}: {}: {}", node.line + 1, path, parsed.error().message()));
}

std::chrono::nanoseconds DurationOrNanoseconds(const Node& node, std::string_view path) {
  auto value = OptionalDurationOrNanoseconds(node, path);
  return value ? *value : std::chrono::nanoseconds(0);
}

std::optional<std::chrono::nanoseconds> OptionalDurationOrNanoseconds(const Node& node,
                                                                      std::string_view path) {
  if (IsAbsent(node)) return std::nullopt;
  if (!node.IsScalar()) Fail(node, path, "a duration");
  if (IsPlain(node)) {
    if (auto count = IntText(node.text)) return std::chrono::nanoseconds(*count);
  }
  auto parsed = ParseDuration(node.text);
  if (!parsed) {
    throw DecodeError(
        fmt::format("yaml: line {}: {}: {}", node.line + 1, path, parsed.error().message()));
  }
  return *parsed;
}

std::vector<std::string> TextList(const Node& node, std::string_view path) {
  std::vector<std::string> list;
  if (IsAbsent(node)) return list;
  if (!node.IsSequence()) Fail(node, path, "a list");
  for (const Node* item : node.items) list.push_back(Text(*item, path));
  return list;
}

std::vector<int64_t> IntList(const Node& node, std::string_view path) {
  std::vector<int64_t> list;
  if (IsAbsent(node)) return list;
  if (!node.IsSequence()) Fail(node, path, "a list");
  for (const Node* item : node.items) list.push_back(Int(*item, path));
  return list;
}

std::string Scalar(std::string_view text) {
  return NeedsQuotes(text) ? DoubleQuoted(text) : std::string(text);
}

}  // namespace msup::config::yaml
