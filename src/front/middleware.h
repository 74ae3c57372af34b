#pragma once
// The front router's middleware: client address, response compression, failure recovery.

#include <exception>
#include <string>
#include <string_view>

#include "front/request.h"
#include "front/response_writer.h"

namespace msup::front {

// Thrown by the forwarding proxy when an instance's answer breaks off midway. Recovery lets it
// through; the connection is then closed without an answer.
class ProxyAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "proxy: answer aborted"; }
};

// Replaces the request's remote address with a valid IPv4/IPv6 address from True-Client-IP,
// else X-Real-IP, else the part of X-Forwarded-For before its first comma.
Handler WithClientAddress(Handler next);

// Compresses answers of the listed text types with gzip or deflate (level 5) as the request's
// Accept-Encoding allows.
Handler WithCompression(Handler next);

// Turns an exception of a handler into a stack trace on standard error and status 500.
Handler WithRecovery(Handler next);

// "gzip", "deflate" or "" for an Accept-Encoding value list; gzip wins when both are named.
std::string ChooseEncoding(std::string_view accept_encoding);

// True when answers of this Content-Type (parameters ignored) are compressed.
bool IsCompressibleType(std::string_view content_type);

// The whole of `data` compressed as "gzip" or "deflate" (zlib format) at level 5.
Result<std::string> CompressBody(std::string_view data, std::string_view encoding);

}  // namespace msup::front
