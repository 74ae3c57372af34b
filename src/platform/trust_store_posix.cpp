#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "platform/trust_store.h"

namespace msup::platform {

namespace {

// Where Linux distributions keep their bundle of trusted roots. OpenSSL's default locations are
// those of the system the library was built for (Debian's /usr/lib/ssl); the portable build
// runs elsewhere too, so the first of these that exists is loaded as well.
constexpr const char* kRootBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL, Rocky, Alma
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/pki/tls/cacert.pem",             // OpenELEC
    "/etc/ssl/cert.pem",                   // Alpine
};

}  // namespace

Result<> TrustSystemRoots(ssl_ctx_st* ctx) {
  bool defaults = SSL_CTX_set_default_verify_paths(ctx) == 1;
  ERR_clear_error();
  bool bundle = false;
  for (const char* file : kRootBundles) {
    if (::access(file, R_OK) != 0) continue;
    bundle = SSL_CTX_load_verify_locations(ctx, file, nullptr) == 1;
    ERR_clear_error();
    break;
  }
  if (!defaults && !bundle) {
    return Error::Format("tls: the system's certificate locations could not be loaded");
  }
  return Ok();
}

}  // namespace msup::platform
