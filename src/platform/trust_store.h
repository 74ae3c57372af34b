#pragma once
// The certificates this system trusts for outgoing TLS connections.

#include "util/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace msup::platform {

// Makes `ctx` trust what the system trusts: OpenSSL's default locations on POSIX; on Windows the
// "ROOT" system store's certificates, and for a chain those do not complete, the system's chain
// engine (with roots Windows fetches on demand). The expected peer name must be set on each
// connection's verification parameters (SSL_set1_host, or X509_VERIFY_PARAM_set1_ip_asc for an
// address), which both ways check.
Result<> TrustSystemRoots(ssl_ctx_st* ctx);

}  // namespace msup::platform
