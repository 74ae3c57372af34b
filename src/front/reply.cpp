#include "front/reply.h"

#include <algorithm>

namespace msup::front {
namespace http = boost::beast::http;
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (!IsTokenChar(c)) return true;  // left as it is
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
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

void CanonicalizeHeaderNames(http::fields& header) {
  bool canonical = std::all_of(header.begin(), header.end(),
                               [](const auto& field) { return IsCanonical(field.name_string()); });
  if (canonical) return;
  http::fields out;
  for (const auto& field : header) {
    out.insert(CanonicalHeaderKey(field.name_string()), field.value());
  }
  header = std::move(out);
}

}  // namespace msup::front
