#pragma once
// The address of a webhook: "http://" or "https://", a host, an optional port and a target.

#include <string>
#include <string_view>

#include "util/error.h"

namespace msup::notify {

struct WebhookUrl {
  bool tls = false;
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // "80" or "443" when the URL names none
  std::string target;  // path and query, "/" when empty
};

// Other schemes, user information, a missing host or a port that is not a number are errors.
Result<WebhookUrl> ParseWebhookUrl(std::string_view url);

}  // namespace msup::notify
