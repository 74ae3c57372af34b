#pragma once
// UUID values as the store names files after them: 36-character lower-case hyphenated text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace msup::store {

using Uuid = std::array<uint8_t, 16>;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
std::string FormatUuid(const Uuid& id);
// Reads the 36-character form (either letter case); nullopt for anything else.
std::optional<Uuid> ParseUuid(std::string_view text);

}  // namespace msup::store
