#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/trust_store.h"

namespace msup::platform {

Result<> TrustSystemRoots(ssl_ctx_st* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return Error::Format("tls: the system's certificate locations could not be loaded");
  }
  return Ok();
}

}  // namespace msup::platform
