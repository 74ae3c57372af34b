#pragma once
// The front's TLS settings.

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

namespace msup::front {

// The TLS 1.2 suites offered, in the server's order of preference (OpenSSL names).
inline constexpr const char* kTls12Ciphers =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA";
// Key-exchange groups, in order of preference.
inline constexpr const char* kTlsGroups = "P-521:P-384:P-256";

// The two PEM files of a certificate pair, as read at one moment.
struct TlsPair {
  std::string cert_path;
  std::string key_path;
  std::string cert_pem;  // the certificate chain, the server's own first
  std::string key_pem;
};

// The largest certificate or key file read: a chain is a few KiB.
inline constexpr uint64_t kMaxTlsFileBytes = 1 << 20;

// Reads both files of a pair (regular files only, at most kMaxTlsFileBytes each).
Result<TlsPair> ReadTlsPair(const std::string& cert_path, const std::string& key_path);

// A server context: TLS 1.2 at least (1.3 with the library's standard suites), the groups and
// TLS 1.2 suites above with the server's order winning, ALPN http/1.1 only, and the
// certificate chain and private key of `pair`. A text that does not load, or a key that does not
// match the certificate, is the error (naming the file).
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const TlsPair& pair);

// The same from the two PEM files.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const std::string& cert_path,
                                                                  const std::string& key_path);

}  // namespace msup::front
