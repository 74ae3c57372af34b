#pragma once
// Who may read the front's status paths: clients whose connection comes from an allowed
// network, and any client that presents the status token.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace msup::front {

// An IP network, "10.0.0.0/8" or "::1/128"; a bare address is a network of that one address.
// IPv4 networks are kept as their IPv4-mapped IPv6 form, so that a client on an IPv6 socket
// that arrives as ::ffff:127.0.0.1 matches 127.0.0.0/8.
struct Network {
  std::array<uint8_t, 16> bytes{};
  int prefix = 0;  // leading bits that count, of the 128
};

// Parses a network; the error names the text ("invalid network \"x\"").
Result<Network> ParseNetwork(std::string_view text);

// True when `address` (an IP address without port, IPv4 or IPv6) lies in `network`. False
// for text that is no address.
bool Contains(const Network& network, std::string_view address);

// The networks that may read the status paths when servers.yml names none: loopback only
// (127.0.0.0/8 and ::1).
std::vector<Network> LoopbackNetworks();

// The address part of a connection's "ip:port" or "[ip]:port".
std::string_view AddressOfRemote(std::string_view remote);

class StatusAccess {
 public:
  // Loopback clients only, no token.
  StatusAccess();
  // `allow` replaces the loopback default; an empty `token` admits nobody by token.
  StatusAccess(std::vector<Network> allow, std::string token);

  // Whether a client may read the status paths: its connection's address (`remote`, "ip:port"
  // as accepted, never a forwarded header) lies in an allowed network, or `authorization` is
  // "Bearer <token>" with the configured token (compared in constant time).
  bool Admits(std::string_view remote, std::string_view authorization) const;

  // Whether `authorization` is "Bearer <token>" with the configured token (compared in constant
  // time), whatever the client's address: what the actions that change state ask for.
  bool PresentsToken(std::string_view authorization) const;

 private:
  std::vector<Network> allow_;
  std::array<unsigned char, 32> token_digest_{};  // SHA-256 of the token
  bool has_token_ = false;
};

}  // namespace msup::front
