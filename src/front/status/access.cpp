#include "front/status/access.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>

#include "util/text.h"

namespace msup::front {
namespace {

// The 16 bytes of `address`, an IPv4 address as its IPv4-mapped IPv6 form.
std::optional<std::array<uint8_t, 16>> AddressBytes(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v4()) {
    return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
  }
  auto v6 = address.to_v6();
  if (v6.scope_id() != 0) return std::nullopt;  // a zone ("fe80::1%eth0") names no network
  return v6.to_bytes();
}

std::array<unsigned char, 32> Digest(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

Result<Network> ParseNetwork(std::string_view text) {
  auto invalid = [&] { return Error::Format("invalid network \"{}\"", text); };
  std::string_view address = text;
  std::optional<int> prefix;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    int value = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        digits.size() > 3) {
      return invalid();
    }
    prefix = value;
  }
  // An IPv4 address is four dotted numbers: some systems' parsers also take shorter forms
  // ("10.0.0" as 10.0.0.0), which a list of networks must not read as something else.
  const bool v4 = address.find(':') == std::string_view::npos;
  if (v4 && std::count(address.begin(), address.end(), '.') != 3) return invalid();
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec || address.find('%') != std::string_view::npos) return invalid();
  Network network;
  int width = parsed.is_v4() ? 32 : 128;
  if (prefix && (*prefix < 0 || *prefix > width)) return invalid();
  network.bytes = *AddressBytes(address);
  network.prefix = prefix.value_or(width) + (parsed.is_v4() ? 96 : 0);
  // The bits past the prefix do not count; cleared so that "10.1.2.3/8" means 10.0.0.0/8.
  for (int bit = network.prefix; bit < 128; ++bit) {
    network.bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return network;
}

bool Contains(const Network& network, std::string_view address) {
  auto bytes = AddressBytes(address);
  if (!bytes) return false;
  int full = network.prefix / 8;
  for (int i = 0; i < full; ++i) {
    if ((*bytes)[static_cast<size_t>(i)] != network.bytes[static_cast<size_t>(i)]) return false;
  }
  int rest = network.prefix % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff00u >> rest);
  return ((*bytes)[static_cast<size_t>(full)] & mask) == network.bytes[static_cast<size_t>(full)];
}

std::vector<Network> LoopbackNetworks() {
  return {*ParseNetwork("127.0.0.0/8"), *ParseNetwork("::1/128")};
}

std::string_view AddressOfRemote(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    return close == std::string_view::npos ? std::string_view() : remote.substr(1, close - 1);
  }
  auto colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

StatusAccess::StatusAccess() : allow_(LoopbackNetworks()) {}

StatusAccess::StatusAccess(std::vector<Network> allow, std::string token)
    : allow_(std::move(allow)), has_token_(!token.empty()) {
  if (has_token_) token_digest_ = Digest(token);
}

bool StatusAccess::Admits(std::string_view remote, std::string_view authorization) const {
  std::string_view address = AddressOfRemote(remote);
  for (const auto& network : allow_) {
    if (Contains(network, address)) return true;
  }
  return PresentsToken(authorization);
}

bool StatusAccess::PresentsToken(std::string_view authorization) const {
  if (!has_token_) return false;
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() < kScheme.size() ||
      !textutil::EqualFold(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view presented = authorization.substr(kScheme.size());
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  while (!presented.empty() && (presented.back() == ' ' || presented.back() == '\t')) {
    presented.remove_suffix(1);
  }
  // Digests of equal length, compared without an early exit: the time taken tells nothing of
  // how much of the token matched.
  auto digest = Digest(presented);
  return CRYPTO_memcmp(digest.data(), token_digest_.data(), digest.size()) == 0;
}

}  // namespace msup::front
