/*
 * Turns 16-byte ids into 36-character hyphenated hex text and back. Both directions walk the 36
 * text positions and consult one table of hyphen places, so any text FormatUuid writes is read
 * back by ParseUuid to the same bytes.
 */
#include "store/uuid.h"

namespace msup::store {
namespace {

constexpr bool kDash[36] = {false, false, false, false, false, false, false, false, true,
                            false, false, false, false, true,  false, false, false, false,
                            true,  false, false, false, false, true,  false, false, false,
                            false, false, false, false, false, false, false, false, false};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FormatUuid(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  size_t byte = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (kDash[i]) {
      out.push_back('-');
      continue;
    }
    uint8_t value = id[byte / 2];
    out.push_back(kHex[byte % 2 == 0 ? value >> 4 : value & 0x0f]);
    ++byte;
  }
  return out;
}

std::optional<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id{};
  size_t nibble = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (kDash[i]) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int value = HexValue(text[i]);
    if (value < 0) return std::nullopt;
    // The first digit of a pair fills the high half and the second is OR-ed in below it: '3' then
    // 'f' gives 0x30, then 0x3f. This relies on id starting out all zero.
    id[nibble / 2] = static_cast<uint8_t>(id[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return id;
}

}  // namespace msup::store
