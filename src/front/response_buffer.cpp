/*
 * Holds an answer's status, headers and body back until WriteToResponse replays them to the
 * wrapped writer, or sends only a 500 once an append has failed.
 */
#include "front/response_buffer.h"

#include "util/log.h"

namespace msup::front {

void ResponseWriter::WriteBody(BodyBuffer&& body) {
  if (!body.Spilled()) {
    Write(body.Memory());
    return;
  }
  std::string chunk(kBodyChunk, '\0');
  // The offset moves by what Read returned, so a short read resumes where it stopped; a zero count
  // must leave the loop, as the offset would stand still.
  for (uint64_t offset = 0; offset < body.Size();) {
    auto n = body.Read(offset, chunk.data(), chunk.size());
    if (!n || *n == 0) return;
    Write(std::string_view(chunk.data(), *n));
    offset += *n;
  }
}

size_t ResponseBuffer::Write(std::string_view bytes) {
  if (auto kept = recorded_.body.Append(bytes); !kept) {
    if (!failed_) failed_ = kept.error();
    return 0;
  }
  return bytes.size();
}

void ResponseBuffer::WriteBody(BodyBuffer&& bytes) {
  if (recorded_.body.Empty()) {
    recorded_.body = std::move(bytes);
    return;
  }
  // Moving here would drop the earlier bytes; the base version calls this class's Write, so a
  // failed append still sets failed_.
  ResponseWriter::WriteBody(std::move(bytes));
}

Result<HijackedConn*> ResponseBuffer::Hijack() {
  if (!w_.CanHijack()) return Error::Format("hijacker not compatible");
  return w_.Hijack();
}

void ResponseBuffer::WriteToResponse() {
  if (failed_) {
    // Part of the body is missing: the answer cannot be sent as recorded.
    log::Error("http: could not keep answer", {{"error", failed_->message()}});
    w_.WriteHeader(500);
    return;
  }
  auto& out = w_.Header();
  for (const auto& field : recorded_.header) {
    // With insert, two Set-Cookie fields stay two.
    out.insert(CanonicalHeaderKey(field.name_string()), field.value());
  }
  w_.WriteHeader(recorded_.status);
  w_.WriteBody(std::move(recorded_.body));
  recorded_.body = BodyBuffer();
}

}  // namespace msup::front
