#include "support/test_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <string>

namespace msup::testing {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

Error OpenSslError(const char* step) {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  return Error::Format("{}: {}", step, text);
}

// The PEM text that `write` puts into a memory BIO.
template <class Write>
Result<std::string> Pem(Write write, const char* step) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return OpenSslError(step);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

Result<> WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Error::Format("write {}: failed", path.string());
  return Ok();
}

}  // namespace

Result<> WriteSelfSignedCertificate(const std::filesystem::path& cert,
                                    const std::filesystem::path& key, long serial) {
  Key pkey(EVP_RSA_gen(2048));
  if (!pkey) return OpenSslError("generate key");
  Certificate x509(X509_new());
  if (!x509) return OpenSslError("new certificate");
  X509_NAME* name = X509_get_subject_name(x509.get());
  const auto* localhost = reinterpret_cast<const unsigned char*>("localhost");
  if (X509_set_version(x509.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x509.get()), -60) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x509.get()), 24 * 60 * 60) == nullptr ||
      X509_set_pubkey(x509.get(), pkey.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, localhost, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x509.get(), name) != 1 ||
      X509_sign(x509.get(), pkey.get(), EVP_sha256()) == 0) {
    return OpenSslError("make certificate");
  }
  auto cert_pem =
      Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, x509.get()); }, "write certificate");
  if (!cert_pem) return cert_pem.error();
  auto key_pem = Pem(
      [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
      },
      "write key");
  if (!key_pem) return key_pem.error();
  if (auto written = WriteText(cert, *cert_pem); !written) return written;
  return WriteText(key, *key_pem);
}

}  // namespace msup::testing
