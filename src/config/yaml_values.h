#pragma once
// Single YAML values of the configuration records' field types, both ways. Reading is lenient
// and shared by the config.yml and servers.yml readers: a null value gives the zero value; a
// value of the wrong kind throws DecodeError, which the readers turn into an Error at their edge.
// Writing gives texts that every YAML 1.1 reader takes back unchanged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml_document.h"

namespace msup::config::yaml {

// ---- Reading ----

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws DecodeError: "yaml: line N: <path>: cannot read <what> as <expected>".
[[noreturn]] void Fail(const Node& node, std::string_view path, std::string_view expected);

bool Bool(const Node& node, std::string_view path);
int64_t Int(const Node& node, std::string_view path);
// Any scalar as its text (a plain 5 or true included).
std::string Text(const Node& node, std::string_view path);
// A duration text with its unit ("90s", "1h30m", "1.5s"; "0" alone is zero). A number without
// a unit fails with a message that asks for one: every duration key of servers.yml reads through
// this, so that "60" cannot pass for 60 nanoseconds.
std::chrono::nanoseconds Duration(const Node& node, std::string_view path);
// config.yml's durations: a duration text, or a plain integer that counts nanoseconds, as the
// instance program reads the same file.
std::chrono::nanoseconds DurationOrNanoseconds(const Node& node, std::string_view path);
std::optional<std::chrono::nanoseconds> OptionalDurationOrNanoseconds(const Node& node,
                                                                      std::string_view path);
std::vector<std::string> TextList(const Node& node, std::string_view path);
std::vector<int64_t> IntList(const Node& node, std::string_view path);

// Calls `visit(key, value)` for every entry of a mapping whose key is a scalar, in file order.
// A null node visits nothing; any other non-mapping fails.
template <class Visit>
void ForEachKey(const Node& node, std::string_view path, Visit visit) {
  if (node.IsNull()) return;
  if (!node.IsMap()) Fail(node, path, "a mapping");
  for (const auto& [key, value] : node.entries) {
    if (!key->IsScalar()) continue;
    visit(key->text, *value);
  }
}

// "a.b" from a parent path and a key.
inline std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string joined(path);
  joined += '.';
  joined += key;
  return joined;
}

// ---- Writing ----

// The text as a YAML scalar: plain where every YAML 1.1 reader (the instance program's among
// them) takes it back as the same text, else double-quoted, with escapes for what may not stand
// raw in a file.
std::string Scalar(std::string_view text);

}  // namespace msup::config::yaml
