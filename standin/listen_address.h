#pragma once
// The address the stand-in serves: `http.hostname` of config.yml.

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <string>

#include "util/error.h"

namespace msup::standin {

// `http.hostname` of the given config.yml, e.g. "127.0.0.1:8772".
Result<std::string> ReadHostname(const std::filesystem::path& config_file);

// Splits "host:port" ("[::1]:80" for IPv6; an empty host means every interface) and resolves
// the host when it is a name.
Result<boost::asio::ip::tcp::endpoint> ResolveHostname(const std::string& hostname);

}  // namespace msup::standin
