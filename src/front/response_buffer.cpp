#include "front/response_buffer.h"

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

size_t httpResponseBuffer::Write(std::string_view bytes) {
  body.append(bytes);
  return bytes.size();
}

Result<HijackedConn*> httpResponseBuffer::Hijack() {
  if (!w.CanHijack()) return Error::Format("hijacker not compatible");
  return w.Hijack();
}

void httpResponseBuffer::WriteToResponse() {
  auto& out = w.Header();
  for (const auto& field : header) {
    out.insert(CanonicalHeaderKey(field.name_string()), field.value());
  }
  w.WriteHeader(static_cast<int>(statusCode));
  w.Write(body);
}

}  // namespace msup::front
