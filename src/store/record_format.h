#pragma once
// The record file format shared by every file that the store writes and reads: one compact JSON
// value followed by a single line feed, with <, > and & inside strings written as \u003c,
// \u003e and \u0026. Reading takes the first JSON value and ignores anything after it; record
// members are matched ignoring letter case.

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace msup::store {

// The file bytes of `value`. Invalid UTF-8 in strings is written as U+FFFD.
std::string EncodeRecord(const nlohmann::ordered_json& value);

// The first JSON value of `bytes` or of `in`; trailing bytes are not looked at. Fails with the
// JSON reader's message when no complete value starts the input.
Result<nlohmann::ordered_json> DecodeRecord(std::string_view bytes);
Result<nlohmann::ordered_json> DecodeRecord(std::istream& in);

// The member of `object` whose name equals `key` ignoring ASCII letter case; when several match,
// the last one (the one a sequential decoder assigns last). Null when `object` is no object or
// has no such member.
const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& object,
                                         std::string_view key);
nlohmann::ordered_json* FindMember(nlohmann::ordered_json& object, std::string_view key);

// Replaces the value of the member found by FindMember, or appends the member `key` when there is
// none. `object` must be an object (a null value becomes an empty object first).
void SetMember(nlohmann::ordered_json& object, std::string_view key, nlohmann::ordered_json value);

}  // namespace msup::store
