#pragma once
// The certificates this system trusts for outgoing TLS connections.

#include "util/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace msup::platform {

// Adds the system's trusted root certificates to `ctx`'s verification store: OpenSSL's default
// locations on POSIX, the "ROOT" system certificate store on Windows.
Result<> TrustSystemRoots(ssl_ctx_st* ctx);

}  // namespace msup::platform
