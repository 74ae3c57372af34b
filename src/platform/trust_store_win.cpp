// The system's trust on Windows. The "ROOT" store's certificates are copied into OpenSSL's
// store once; a chain OpenSSL cannot complete from them is then built again by the system's
// chain engine, which also finds roots Windows fetches only when a chain needs them (its root
// store is filled on demand by the automatic root update) and intermediates it has seen or can
// fetch.

// CERT_CHAIN_PARA with its later fields (the fetch timeout among them).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/trust_store.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

// The longest the chain engine may spend fetching what a chain lacks: the verification runs in
// the TLS handshake, whose whole exchange has its own bound of a few seconds.
constexpr DWORD kFetchTimeoutMs = 3000;

struct CertFree {
  void operator()(PCCERT_CONTEXT cert) const { ::CertFreeCertificateContext(cert); }
};
struct StoreClose {
  void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
};
struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { ::CertFreeCertificateChain(chain); }
};

std::vector<unsigned char> Der(X509* cert) {
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return der;
}

// The name the connection must be for, as the caller set it on the verification parameters
// (a host name, or an address); empty when none was set.
std::wstring ExpectedName(X509_STORE_CTX* ctx) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return win::Widen(host);
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    std::wstring name = win::Widen(ip);
    OPENSSL_free(ip);
    return name;
  }
  return L"";
}

// The peer's chain, as the system's chain engine builds and judges it for a TLS server of
// `name`: trusted root, validity, use for server authentication, and the name.
bool SystemTrusts(X509_STORE_CTX* ctx, const std::wstring& name) {
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf == nullptr || name.empty()) return false;
  const auto leaf_der = Der(leaf);
  std::unique_ptr<const CERT_CONTEXT, CertFree> cert(::CertCreateCertificateContext(
      X509_ASN_ENCODING, leaf_der.data(), static_cast<DWORD>(leaf_der.size())));
  if (!cert) return false;
  // The intermediates the server sent, where the engine looks besides the system's stores.
  std::unique_ptr<void, StoreClose> sent(
      ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return false;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      const auto der = Der(sk_X509_value(chain, i));
      ::CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING, der.data(),
                                         static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
  }
  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  para.dwUrlRetrievalTimeout = kFetchTimeoutMs;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(nullptr, cert.get(), nullptr, sent.get(), &para,
                                 CERT_CHAIN_CACHE_END_CERT, nullptr, &built)) {
    return false;
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(built);
  std::wstring server_name = name;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = server_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  return ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) &&
         status.dwError == 0;
}

// OpenSSL's verification first (the copied roots, the expected name); where it fails, the
// system's chain engine decides.
int VerifyPeer(X509_STORE_CTX* ctx, void*) {
  if (X509_verify_cert(ctx) == 1) return 1;
  if (!SystemTrusts(ctx, ExpectedName(ctx))) return 0;
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  ERR_clear_error();
  return 1;
}

}  // namespace

Result<> TrustSystemRoots(ssl_ctx_st* ctx) {
  HCERTSTORE system_store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (system_store == nullptr) return win::LastError("tls: open the ROOT certificate store");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(system_store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot read is skipped
    X509_STORE_add_cert(store, x509);
    X509_free(x509);
  }
  ERR_clear_error();  // duplicates and skipped entries leave errors behind
  ::CertCloseStore(system_store, 0);
  // An empty ROOT store is no error: Windows may fill it on demand only.
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPeer, nullptr);
  return Ok();
}

}  // namespace msup::platform
