#include "listen_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "config/yaml_document.h"
#include "platform/file.h"

namespace msup::standin {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// The value of the mapping's first entry named `key`, or nullptr.
const config::yaml::Node* Find(const config::yaml::Node* mapping, std::string_view key) {
  if (mapping == nullptr || !mapping->IsMap()) return nullptr;
  for (const auto& [k, value] : mapping->entries) {
    if (k->IsScalar() && k->text == key) return value;
  }
  return nullptr;
}

}  // namespace

Result<std::string> ReadHostname(const std::filesystem::path& config_file) {
  auto text = platform::ReadFile(config_file);
  if (!text) return Error::Format("{}: {}", config_file.string(), text.error().message());
  auto document = config::yaml::Document::Parse(*text);
  if (!document) return Error::Format("{}: {}", config_file.string(), document.error().message());
  const config::yaml::Node* hostname = Find(Find(&document->root(), "http"), "hostname");
  if (hostname == nullptr || !hostname->IsScalar() || hostname->text.empty()) {
    return Error::Format("{}: http.hostname is not set", config_file.string());
  }
  return hostname->text;
}

Result<tcp::endpoint> ResolveHostname(const std::string& hostname) {
  size_t colon = hostname.rfind(':');
  if (colon == std::string::npos) return Error::Format("hostname {} has no port", hostname);
  std::string host = hostname.substr(0, colon);
  std::string port_text = hostname.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) {
    return Error::Format("hostname {} has an invalid port", hostname);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return tcp::endpoint(tcp::v4(), port);
  boost::system::error_code parse_ec;
  auto address = net::ip::make_address(host, parse_ec);
  if (!parse_ec) return tcp::endpoint(address, port);
  net::io_context resolver_context;
  tcp::resolver resolver(resolver_context);
  boost::system::error_code resolve_ec;
  auto results = resolver.resolve(host, port_text, resolve_ec);
  if (resolve_ec) return Error::FromCode(resolve_ec, "resolve " + host);
  if (results.empty()) return Error::Format("resolve {}: no address", host);
  return results.begin()->endpoint();
}

}  // namespace msup::standin
