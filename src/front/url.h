#pragma once
// URL texts as the front reads them: percent-decoding, query values, and the escapes of a
// redirect answer (paths are cleaned with pathutil::CleanPath).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace msup::front {

// Decodes %XX escapes once; '+' stays '+'. A malformed escape is the error.
Result<std::string> PathUnescape(std::string_view text);

// The first value of `key` in a raw query ("a=1&b=2"), decoded as a query component ('+' is a
// blank). Pairs that hold a ';' or a malformed escape are skipped.
std::optional<std::string> FirstQueryValue(std::string_view raw_query, std::string_view key);

// A decimal signed 64-bit integer: an optional sign, then one or more digits, within range.
Result<int64_t> ParseInt64(std::string_view text);

// The Location of a redirect to `target` from a request for `request_path`: a relative target
// is resolved against the request's folder; path cleaned with its trailing slash kept; query
// kept. Targets naming a scheme or host are returned unchanged.
std::string ResolveRedirect(std::string_view target, std::string_view request_path);

// A URL as a header may carry it: blanks, control bytes and bytes outside ASCII become %XX;
// every other byte ('%' of an escape included) is kept as it is.
std::string EscapeForHeader(std::string_view url);

// True when `target` names a scheme ("x:...") or a host ("//host"), or cannot be read as a URL.
bool NamesSchemeOrHost(std::string_view target);

}  // namespace msup::front
