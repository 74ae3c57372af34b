#pragma once
// A response writer that records a whole answer and copies it to the real writer on demand.

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <string>

#include "front/response_writer.h"

namespace msup::front {

// Used by one forwarding attempt; copied at most once with WriteToResponse, or dropped.
class httpResponseBuffer : public ResponseWriter {
 public:
  explicit httpResponseBuffer(ResponseWriter& w) : w(w) {}

  // The buffer's own header map (not the real writer's).
  boost::beast::http::fields& Header() override { return header; }
  // Appends to the body; the status is left as it is.
  size_t Write(std::string_view bytes) override;
  // Records the status; a later call replaces an earlier one.
  void WriteHeader(int status) override { statusCode = status; }
  // Delegates to the real writer when it can hand over its connection; otherwise fails with
  // "hijacker not compatible".
  bool CanHijack() const override { return w.CanHijack(); }
  Result<HijackedConn*> Hijack() override;

  // Adds every recorded header value to the real writer under its canonical name (after the
  // values it already has), then sends the status and the body. Failures are ignored.
  void WriteToResponse();

  int64_t StatusCode() const { return statusCode; }
  const std::string& Body() const { return body; }

 private:
  ResponseWriter& w;
  int64_t statusCode = 0;
  std::string body;
  boost::beast::http::fields header;
};

// "content-type" -> "Content-Type". A name holding a blank or a byte outside the HTTP token
// characters is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace msup::front
