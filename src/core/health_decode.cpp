#include "core/health_decode.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "util/text.h"

namespace msup::core {
namespace {

using json = nlohmann::ordered_json;

using BoolField = bool HealthCheckResponse::*;
using TextField = std::string HealthCheckResponse::*;
using IntField = int64_t HealthCheckResponse::*;

struct FieldSpec {
  std::string_view key;
  std::variant<BoolField, TextField, IntField> field;
};

// The record's keys, matched ignoring letter case.
const FieldSpec kFields[] = {
    {"OK", &HealthCheckResponse::OK},
    {"Version", &HealthCheckResponse::Version},
    {"IsHosted", &HealthCheckResponse::IsHosted},
    {"OS", &HealthCheckResponse::OS},
    {"NumCPU", &HealthCheckResponse::NumCPU},
    {"Uptime", &HealthCheckResponse::Uptime},
    {"AssettoIsInstalled", &HealthCheckResponse::AssettoIsInstalled},
    {"StrackerIsInstalled", &HealthCheckResponse::StrackerIsInstalled},
    {"CarDirectoryIsWritable", &HealthCheckResponse::CarDirectoryIsWritable},
    {"TrackDirectoryIsWritable", &HealthCheckResponse::TrackDirectoryIsWritable},
    {"WeatherDirectoryIsWritable", &HealthCheckResponse::WeatherDirectoryIsWritable},
    {"SetupsDirectoryIsWritable", &HealthCheckResponse::SetupsDirectoryIsWritable},
    {"ConfigDirectoryIsWritable", &HealthCheckResponse::ConfigDirectoryIsWritable},
    {"ResultsDirectoryIsWritable", &HealthCheckResponse::ResultsDirectoryIsWritable},
    {"ServerName", &HealthCheckResponse::ServerName},
    {"ServerID", &HealthCheckResponse::ServerID},
    {"EventInProgress", &HealthCheckResponse::EventInProgress},
    {"EventIsCritical", &HealthCheckResponse::EventIsCritical},
    {"EventIsChampionship", &HealthCheckResponse::EventIsChampionship},
    {"EventIsRaceWeekend", &HealthCheckResponse::EventIsRaceWeekend},
    {"EventIsPractice", &HealthCheckResponse::EventIsPractice},
    {"NumConnectedDrivers", &HealthCheckResponse::NumConnectedDrivers},
    {"MaxClientsOverride", &HealthCheckResponse::MaxClientsOverride},
};

const FieldSpec* FindField(std::string_view key) {
  for (const auto& entry : kFields) {
    if (textutil::EqualFold(entry.key, key)) return &entry;
  }
  return nullptr;
}

// ---- The syntax scanner ----

Error SyntaxError(std::string_view body, size_t at, std::string_view context) {
  if (at >= body.size()) return Error::Format("json: unexpected end of JSON input");
  unsigned char c = static_cast<unsigned char>(body[at]);
  if (c >= 0x20 && c < 0x7F) {
    return Error::Format("json: invalid character '{}' {} at offset {}", static_cast<char>(c),
                         context, at);
  }
  return Error::Format("json: invalid byte 0x{:02X} {} at offset {}", c, context, at);
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The end of the string literal that starts at `i` (on its opening quote).
Result<size_t> ScanString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return SyntaxError(s, i, "in string literal");
    if (c != '\\') continue;
    ++i;
    if (i >= s.size()) break;
    if (s[i] == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (++i >= s.size()) return SyntaxError(s, i, "in \\u hexadecimal character escape");
        if (!IsHexDigit(s[i])) return SyntaxError(s, i, "in \\u hexadecimal character escape");
      }
    } else if (std::string_view("\"\\/bfnrt").find(s[i]) == std::string_view::npos) {
      return SyntaxError(s, i, "in string escape code");
    }
  }
  return SyntaxError(s, s.size(), "");
}

// The end of the number that starts at `i`: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
Result<size_t> ScanNumber(std::string_view s, size_t i) {
  if (s[i] == '-') ++i;
  if (i >= s.size()) return SyntaxError(s, i, "");
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return SyntaxError(s, i, "in numeric literal");
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return SyntaxError(s, i, "after decimal point");
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return SyntaxError(s, i, "in exponent of numeric literal");
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

// The end of the object key at `i` and of the colon after it, with the space around both.
Result<size_t> ScanKey(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') {
    return SyntaxError(s, i, "looking for beginning of object key string");
  }
  auto end = ScanString(s, i);
  if (!end) return end.error();
  i = SkipSpace(s, *end);
  if (i >= s.size() || s[i] != ':') return SyntaxError(s, i, "after object key");
  return SkipSpace(s, i + 1);
}

// The end of the JSON value that starts at `i`. Containers are tracked on a stack of their own,
// so that nesting depth costs memory, not call depth.
Result<size_t> ScanValue(std::string_view s, size_t i) {
  std::vector<char> open;  // the closing bracket of each enclosing container
  for (;;) {
    // A value starts at `i`.
    if (i >= s.size()) return SyntaxError(s, i, "");
    bool value_done = true;
    switch (char c = s[i]) {
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        i = SkipSpace(s, i + 1);
        if (i < s.size() && s[i] == close) {
          ++i;
          break;
        }
        open.push_back(close);
        if (close == '}') {
          auto next = ScanKey(s, i);
          if (!next) return next.error();
          i = *next;
        }
        value_done = false;
        break;
      }
      case '"': {
        auto end = ScanString(s, i);
        if (!end) return end.error();
        i = *end;
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        for (size_t k = 0; k < word.size(); ++k, ++i) {
          if (i >= s.size() || s[i] != word[k]) return SyntaxError(s, i, "in literal");
        }
        break;
      }
      default: {
        if (c != '-' && !IsDigit(c)) return SyntaxError(s, i, "looking for beginning of value");
        auto end = ScanNumber(s, i);
        if (!end) return end.error();
        i = *end;
      }
    }
    if (!value_done) continue;
    // After a value: close finished containers, or move on to the next element.
    for (;;) {
      if (open.empty()) return i;
      i = SkipSpace(s, i);
      if (i >= s.size()) return SyntaxError(s, i, "");
      if (s[i] == open.back()) {
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') {
        return SyntaxError(
            s, i, open.back() == '}' ? "after object key:value pair" : "after array element");
      }
      i = SkipSpace(s, i + 1);
      if (open.back() == '}') {
        auto next = ScanKey(s, i);
        if (!next) return next.error();
        i = *next;
      }
      break;
    }
  }
}

// ---- The decoder ----

// The JSON type of a well-formed value, by its first character.
std::string_view KindOf(std::string_view raw) {
  switch (raw.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Error TypeError(std::string_view raw, std::string_view key, std::string_view type) {
  return Error::Format("json: cannot unmarshal {} into field HealthCheckResponse.{} of type {}",
                       KindOf(raw), key, type);
}

// The text of a well-formed string literal, escapes decoded and UTF-8 checked.
Result<std::string> StringValue(std::string_view raw) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  bool plain_ascii = true;
  for (char c : inner)
    plain_ascii = plain_ascii && c != '\\' && static_cast<unsigned char>(c) < 0x80;
  if (plain_ascii) return std::string(inner);
  try {
    return json::parse(raw).get<std::string>();
  } catch (const json::exception& e) {
    return Error::Format("{}", e.what());
  }
}

// Stores the well-formed JSON value `raw` into the field, or fails when its type does not fit
// (null included) or an integer lies beyond 64 bits.
Result<> Assign(HealthCheckResponse& record, const FieldSpec& entry, std::string_view raw) {
  if (auto* field = std::get_if<BoolField>(&entry.field)) {
    if (raw != "true" && raw != "false") return TypeError(raw, entry.key, "bool");
    record.*(*field) = raw == "true";
  } else if (auto* field = std::get_if<TextField>(&entry.field)) {
    if (raw.front() != '"') return TypeError(raw, entry.key, "string");
    auto text = StringValue(raw);
    if (!text) return text.error();
    record.*(*field) = *std::move(text);
  } else if (auto* field = std::get_if<IntField>(&entry.field)) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (ec != std::errc() || end != raw.data() + raw.size()) {
      return TypeError(raw, entry.key, "int64");
    }
    record.*(*field) = value;
  }
  return Ok();
}

}  // namespace

Result<HealthCheckResponse> DecodeHealthCheck(std::string_view body) {
  // One JSON value is read; what follows it is not looked at, as with a streaming decoder.
  // A leading byte order mark is skipped.
  size_t i = body.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  i = SkipSpace(body, i);
  if (i >= body.size() || body[i] != '{') {
    auto end = ScanValue(body, i);
    if (!end) return end.error();
    return Error::Format("json: cannot unmarshal {} into value of type HealthCheckResponse",
                         KindOf(body.substr(i)));
  }
  // The whole value is checked before a field error is returned, so that a syntax error wins.
  HealthCheckResponse record;
  std::optional<Error> field_error;
  i = SkipSpace(body, i + 1);
  if (i < body.size() && body[i] == '}') return record;
  for (;;) {
    if (i >= body.size() || body[i] != '"') {
      return SyntaxError(body, i, "looking for beginning of object key string");
    }
    auto key_end = ScanString(body, i);
    if (!key_end) return key_end.error();
    std::string_view raw_key = body.substr(i, *key_end - i);
    auto value_start = ScanKey(body, i);
    if (!value_start) return value_start.error();
    auto value_end = ScanValue(body, *value_start);
    if (!value_end) return value_end.error();
    if (!field_error) {
      // A key that does not decode (not UTF-8, a lone surrogate) names no field.
      auto key = StringValue(raw_key);
      const FieldSpec* entry = key ? FindField(*key) : nullptr;
      if (entry != nullptr) {
        auto raw = body.substr(*value_start, *value_end - *value_start);
        if (auto assigned = Assign(record, *entry, raw); !assigned) field_error = assigned.error();
      }
    }
    i = SkipSpace(body, *value_end);
    if (i < body.size() && body[i] == '}') break;
    if (i >= body.size() || body[i] != ',') {
      return SyntaxError(body, i, "after object key:value pair");
    }
    i = SkipSpace(body, i + 1);
  }
  if (field_error) return *field_error;
  if (record.ServerName.size() > kMaxServerNameBytes) {
    return Error::Format("healthcheck: ServerName of {} bytes, more than {}",
                         record.ServerName.size(), kMaxServerNameBytes);
  }
  if (record.ServerID.size() > kMaxServerIdBytes) {
    return Error::Format("healthcheck: ServerID of {} bytes, more than {}", record.ServerID.size(),
                         kMaxServerIdBytes);
  }
  return record;
}

}  // namespace msup::core
