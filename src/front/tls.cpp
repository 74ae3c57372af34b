#include "front/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/file.h"
#include "util/openssl_error.h"
#include "util/path.h"

namespace msup::front {
namespace ssl = boost::asio::ssl;

namespace {

// Selects http/1.1 when the client offers it; otherwise no protocol is agreed.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr unsigned char kHttp11[] = "http/1.1";
  constexpr unsigned int kLen = sizeof(kHttp11) - 1;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == kLen && std::memcmp(in + i + 1, kHttp11, kLen) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Opening a FIFO or a device would wait for a writer, or read without end: only regular
// files (or links to them) are read, and only up to kMaxTlsFileBytes.
Result<std::string> ReadPemFile(std::string_view what, const std::string& path) {
  const std::filesystem::path file = pathutil::PathFromUtf8(path);
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec) return Error::Format("tls: load {} {}: {}", what, path, ec.message());
  if (status.type() != std::filesystem::file_type::regular) {
    return Error::Format("tls: load {} {}: not a regular file", what, path);
  }
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > kMaxTlsFileBytes) {
    return Error::Format("tls: load {} {}: larger than {} bytes", what, path, kMaxTlsFileBytes);
  }
  auto text = platform::ReadFile(file);
  if (!text) return Error::Format("tls: load {} {}: {}", what, path, text.error().message());
  if (text->size() > kMaxTlsFileBytes) {
    return Error::Format("tls: load {} {}: larger than {} bytes", what, path, kMaxTlsFileBytes);
  }
  return text;
}

}  // namespace

Result<TlsPair> ReadTlsPair(const std::string& cert_path, const std::string& key_path) {
  auto cert = ReadPemFile("certificate", cert_path);
  if (!cert) return cert.error();
  auto key = ReadPemFile("private key", key_path);
  if (!key) return key.error();
  return TlsPair{cert_path, key_path, *std::move(cert), *std::move(key)};
}

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const std::string& cert_path,
                                                     const std::string& key_path) {
  auto pair = ReadTlsPair(cert_path, key_path);
  if (!pair) return pair.error();
  return MakeTlsContext(*pair);
}

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const TlsPair& pair) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Error::Format("{}", OpenSslError("tls: minimum version"));
  }
  // Debian's default security level (2) keeps all four suites with an RSA key of 2048 bits or
  // more, so the level is left as configured.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return Error::Format("{}", OpenSslError("tls: cipher suites"));
  }
  if (SSL_CTX_set1_groups_list(ctx, kTlsGroups) != 1) {
    return Error::Format("{}", OpenSslError("tls: groups"));
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(pair.cert_pem), ec);
  if (ec) return Error::Format("tls: load certificate {}: {}", pair.cert_path, ec.message());
  context->use_private_key(boost::asio::buffer(pair.key_pem), ssl::context::pem, ec);
  if (ec) return Error::Format("tls: load private key {}: {}", pair.key_path, ec.message());
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Error::Format("{}", OpenSslError("tls: private key does not match the certificate"));
  }
  return context;
}

}  // namespace msup::front
