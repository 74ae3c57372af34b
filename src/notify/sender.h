#pragma once
// One webhook POST over HTTP or HTTPS, bounded in time as a whole.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "notify/webhook_url.h"
#include "util/error.h"

namespace msup::notify {

// A send may take at most this long: resolving, connecting, the TLS handshake, writing the
// request and reading the answer together.
constexpr auto kSendLimit = std::chrono::seconds(5);

// A client context that verifies the peer against the system's trusted roots, or, when
// `ca_file` is not empty, against the certificates in that PEM file alone.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientTlsContext(const std::string& ca_file);

// The JSON document `body` as a chat webhook may show it without pinging anyone: its `content`
// text (which quotes instance names) with mention syntax broken by a zero-width space ("@" as in
// @everyone, "<!" as in <!channel>), and `allowed_mentions` saying that nobody may be mentioned.
// A body that is not a JSON object is returned unchanged.
std::string WithoutMentions(std::string_view body);

// POSTs `body` (a JSON object, as WithoutMentions makes it) to `url` and reads the answer, all
// within `limit`; the answer's status code, or why there is none. HTTPS needs `tls`; the peer's
// certificate must match the host. Must be awaited on a single-threaded executor.
boost::asio::awaitable<Result<unsigned>> PostJson(const WebhookUrl& url, std::string body,
                                                  boost::asio::ssl::context* tls,
                                                  std::chrono::steady_clock::duration limit);

}  // namespace msup::notify
