#pragma once
// Where a connection to an HTTP server goes.

#include <string>

namespace msup::client {

// A host (a name, or an address without brackets) and a port.
struct Endpoint {
  std::string host;
  std::string port;
  // "host:port", "[v6]:port" for an IPv6 address: also the key of its idle connections.
  std::string HostPort() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }
};

}  // namespace msup::client
