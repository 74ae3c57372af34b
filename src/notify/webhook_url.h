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
// An error names only the URL's scheme, host and port (RedactedUrl): its path and user
// information often hold the webhook's secret.
Result<WebhookUrl> ParseWebhookUrl(std::string_view url);

// What may be shown of a URL in a log line, however malformed: the scheme (when it has one),
// then the host and port, without user information, path, query or fragment.
std::string RedactedUrl(std::string_view url);

}  // namespace msup::notify
