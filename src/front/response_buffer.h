#pragma once
// The buffered response writer: a writer that records an answer as a Response value and copies
// it to another writer on demand. The front's own request path returns values and does not go
// through it; it serves handlers written against a writer.

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>

#include "front/reply.h"
#include "front/response_writer.h"

namespace msup::front {

// Used for one answer; copied at most once with WriteToResponse, or dropped.
class ResponseBuffer : public ResponseWriter {
 public:
  explicit ResponseBuffer(ResponseWriter& w) : w_(w) { recorded_.status = 0; }

  // The buffer's own header map (not the real writer's).
  boost::beast::http::fields& Header() override { return recorded_.header; }
  // Appends to the body; the status is left as it is. Returns 0 when the bytes could not be
  // kept (the temporary file failed); Failed() tells so.
  size_t Write(std::string_view bytes) override;
  // Takes `bytes` as the body, or appends them to what was written before.
  void WriteBody(BodyBuffer&& bytes) override;
  // Records the status; a later call replaces an earlier one.
  void WriteHeader(int status) override { recorded_.status = status; }
  // Delegates to the real writer when it can hand over its connection; otherwise fails with
  // "hijacker not compatible".
  bool CanHijack() const override { return w_.CanHijack(); }
  Result<HijackedConn*> Hijack() override;

  // Adds every recorded header value to the real writer under its canonical name (after the
  // values it already has), then sends the status and the body. Failures are ignored.
  void WriteToResponse();

  int64_t StatusCode() const { return recorded_.status; }
  const BodyBuffer& Body() const { return recorded_.body; }
  // The first failure to keep body bytes, if any.
  const std::optional<Error>& Failed() const { return failed_; }

 private:
  ResponseWriter& w_;
  Response recorded_;
  std::optional<Error> failed_;
};

}  // namespace msup::front
