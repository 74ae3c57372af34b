#include "front/response_buffer.h"

#include <algorithm>
#include <cstring>

#include "util/log.h"

namespace msup::front {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<> BodyBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return Ok();
  if (!file_.IsOpen() && memory_.size() + bytes.size() > threshold_) {
    auto file = platform::TempFile::Create();
    if (!file) return file.error();
    if (auto written = file->WriteAt(0, memory_); !written) return written.error();
    file_ = std::move(*file);
    std::string().swap(memory_);
  }
  if (file_.IsOpen()) {
    if (auto written = file_.WriteAt(size_, bytes); !written) return written.error();
  } else {
    memory_.append(bytes);
  }
  size_ += bytes.size();
  return Ok();
}

Result<size_t> BodyBuffer::Read(uint64_t offset, char* out, size_t size) const {
  if (!file_.IsOpen()) {
    if (offset >= memory_.size()) return size_t{0};
    size_t n = std::min<uint64_t>(size, memory_.size() - offset);
    std::memcpy(out, memory_.data() + offset, n);
    return n;
  }
  if (offset >= size_) return size_t{0};
  return file_.ReadAt(offset, out, std::min<uint64_t>(size, size_ - offset));
}

Result<std::string> BodyBuffer::Text() const {
  if (!file_.IsOpen()) return memory_;
  std::string text(size_, '\0');
  for (uint64_t offset = 0; offset < size_;) {
    auto n = file_.ReadAt(offset, text.data() + offset, size_ - offset);
    if (!n) return n.error();
    if (*n == 0) return Error::Format("read temporary file: unexpected end");
    offset += *n;
  }
  return text;
}

void ResponseWriter::WriteBody(BodyBuffer&& body) {
  if (!body.Spilled()) {
    Write(body.Memory());
    return;
  }
  std::string chunk(kBodyChunk, '\0');
  for (uint64_t offset = 0; offset < body.Size();) {
    auto n = body.Read(offset, chunk.data(), chunk.size());
    if (!n || *n == 0) return;
    Write(std::string_view(chunk.data(), *n));
    offset += *n;
  }
}

size_t httpResponseBuffer::Write(std::string_view bytes) {
  if (auto kept = body.Append(bytes); !kept) {
    if (!failed) failed = kept.error();
    return 0;
  }
  return bytes.size();
}

void httpResponseBuffer::WriteBody(BodyBuffer&& bytes) {
  if (body.Empty()) {
    body = std::move(bytes);
    return;
  }
  ResponseWriter::WriteBody(std::move(bytes));
}

Result<HijackedConn*> httpResponseBuffer::Hijack() {
  if (!w.CanHijack()) return Error::Format("hijacker not compatible");
  return w.Hijack();
}

void httpResponseBuffer::WriteToResponse() {
  if (failed) {
    // Part of the body is missing: the answer cannot be sent as recorded.
    log::Error("http: could not keep answer", {{"error", failed->message()}});
    w.WriteHeader(500);
    return;
  }
  auto& out = w.Header();
  for (const auto& field : header) {
    out.insert(CanonicalHeaderKey(field.name_string()), field.value());
  }
  w.WriteHeader(static_cast<int>(statusCode));
  w.WriteBody(std::move(body));
  body = BodyBuffer();
}

}  // namespace msup::front
