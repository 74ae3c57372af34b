#include "front/request.h"

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "front/url.h"
#include "util/text.h"

namespace msup::front {
namespace http = boost::beast::http;

namespace {

// "http://host/p?q" -> host "host", target "/p?q"; nothing for a target in another form.
std::optional<std::pair<std::string, std::string>> SplitAbsoluteForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() ||
        !textutil::EqualFold(target.substr(0, scheme.size()), scheme)) {
      continue;
    }
    std::string_view rest = target.substr(scheme.size());
    size_t end = rest.find_first_of("/?#");
    std::string host(rest.substr(0, end));
    if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (end == std::string_view::npos) return std::pair{host, std::string("/")};
    std::string origin(rest.substr(end));
    if (origin.front() != '/') origin.insert(0, "/");
    return std::pair{host, origin};
  }
  return std::nullopt;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when every '%' of `text` starts a well-formed escape, as PathUnescape requires.
bool EscapesAreValid(std::string_view text) {
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
      return false;
    }
  }
  return true;
}

// A dotted-decimal IPv4 or a textual IPv6 address; an IPv6 zone ("%eth0") is not accepted.
bool IsIpAddress(std::string_view text) {
  std::string s(text);
  if (s.find('%') != std::string::npos) return false;
  boost::system::error_code v4, v6;
  boost::asio::ip::make_address_v4(s, v4);
  if (!v4) return true;
  boost::asio::ip::make_address_v6(s, v6);
  return !v6;
}

}  // namespace

Request MakeRequest(http::request<http::string_body> message, std::string remote_addr,
                    BodyBuffer body) {
  if (auto absolute = SplitAbsoluteForm(message.target())) {
    message.target(absolute->second);
    if (!absolute->first.empty()) message.set(http::field::host, absolute->first);
  }
  if (body.Empty() && !message.body().empty()) {
    (void)body.Append(message.body());
    std::string().swap(message.body());
  }
  std::vector<std::string> cookies;
  for (auto [it, end] = message.equal_range(http::field::cookie); it != end; ++it) {
    cookies.emplace_back(it->value());
  }
  std::string_view target = message.target();
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  query = query.substr(0, query.find('#'));
  auto decoded = PathUnescape(path);
  bool target_decodes = decoded && EscapesAreValid(target.substr(path.size()));
  std::string path_text = decoded ? std::move(*decoded) : std::string(path);
  std::string query_text(query);
  return Request{std::move(message),
                 std::move(body),
                 std::move(remote_addr),
                 std::move(path_text),
                 std::move(query_text),
                 target_decodes,
                 sessions::Registry(std::move(cookies))};
}

void UseForwardedClientAddress(Request& req) {
  const auto& fields = req.message;
  std::string address;
  if (auto it = fields.find("True-Client-IP"); it != fields.end()) {
    address = std::string(it->value());
  } else if (auto it = fields.find("X-Real-IP"); it != fields.end()) {
    address = std::string(it->value());
  } else if (auto it = fields.find("X-Forwarded-For"); it != fields.end()) {
    std::string_view xff = it->value();
    address = std::string(textutil::Trim(xff.substr(0, xff.find(','))));
  }
  if (!address.empty() && IsIpAddress(address)) req.remote_addr = address;
}

}  // namespace msup::front
