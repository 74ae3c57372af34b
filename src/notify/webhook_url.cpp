#include "notify/webhook_url.h"

#include <cctype>

namespace msup::notify {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool AllDigits(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string RedactedUrl(std::string_view url) {
  std::string_view scheme;
  std::string_view rest = url;
  if (size_t colon = url.find("://"); colon != std::string_view::npos) {
    scheme = url.substr(0, colon);
    rest = url.substr(colon + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\ "));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // Only the characters a scheme can hold; anything else in front of "://" is not shown.
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      scheme = "?";
      break;
    }
  }
  std::string shown = scheme.empty() ? std::string() : std::string(scheme) + "://";
  return shown + std::string(authority);
}

Result<WebhookUrl> ParseWebhookUrl(std::string_view full_url) {
  // Every error shows this, never the whole URL.
  const std::string url = RedactedUrl(full_url);
  WebhookUrl out;
  std::string_view rest;
  if (StartsWithNoCase(full_url, "https://")) {
    out.tls = true;
    rest = full_url.substr(8);
  } else if (StartsWithNoCase(full_url, "http://")) {
    rest = full_url.substr(7);
  } else {
    return Error::Format("webhook: {}: not an http or https URL", url);
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return Error::Format("webhook: {}: the path holds a space or control character", url);
    }
  }
  if (authority.find('@') != std::string_view::npos) {
    return Error::Format("webhook: {}: user information is not supported", url);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::Format("webhook: {}: bad host", url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::Format("webhook: {}: bad host", url);
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error::Format("webhook: {}: no host", url);
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == 0x7f) {
      return Error::Format("webhook: {}: bad host", url);
    }
  }
  if (port.empty()) {
    port = out.tls ? "443" : "80";
  } else if (!AllDigits(port) || std::stoi(std::string(port)) > 65535 ||
             std::stoi(std::string(port)) == 0) {
    return Error::Format("webhook: {}: bad port", url);
  }
  out.host = std::string(host);
  out.port = std::string(port);
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

}  // namespace msup::notify
