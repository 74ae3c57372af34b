#pragma once
// The text of OpenSSL's oldest queued error, for callers that link OpenSSL themselves.

#include <openssl/err.h>

#include <string>
#include <string_view>

namespace msup {

// "`context`: <OpenSSL's reason>" for the oldest error queued on this thread (the queue is
// cleared), or `context` alone when none is queued.
inline std::string OpenSslError(std::string_view context) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(context);
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return std::string(context) + ": " + text;
}

}  // namespace msup
