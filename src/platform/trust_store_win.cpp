// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/trust_store.h"
#include "platform/win_util.h"

namespace msup::platform {

Result<> TrustSystemRoots(ssl_ctx_st* ctx) {
  HCERTSTORE system_store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (system_store == nullptr) return win::LastError("tls: open the ROOT certificate store");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(system_store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot read is skipped
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  ERR_clear_error();  // duplicates and skipped entries leave errors behind
  ::CertCloseStore(system_store, 0);
  if (added == 0) return Error::Format("tls: the ROOT certificate store holds no certificate");
  return Ok();
}

}  // namespace msup::platform
