#include "front/certificates.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "util/log.h"

namespace msup::front {
namespace net = boost::asio;

namespace {

// The facts the status page shows of the context's certificate.
CertificateStatus Describe(boost::asio::ssl::context& context) {
  CertificateStatus status;
  status.loaded_at = core::WallClock::now();
  X509* cert = SSL_CTX_get0_certificate(context.native_handle());
  if (cert == nullptr) return status;
  if (char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0)) {
    status.subject = subject;
    OPENSSL_free(subject);
  }
  if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
    if (char* hex = BN_bn2hex(serial)) {
      status.serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(serial);
  }
  std::tm not_after{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &not_after) == 1) {
    // The certificate's times are UTC.
    const auto days = std::chrono::sys_days(std::chrono::year(not_after.tm_year + 1900) /
                                            (not_after.tm_mon + 1) / not_after.tm_mday);
    status.not_after = days + std::chrono::hours(not_after.tm_hour) +
                       std::chrono::minutes(not_after.tm_min) +
                       std::chrono::seconds(not_after.tm_sec);
  }
  return status;
}

}  // namespace

Result<> Certificates::Load() {
  auto pair = ReadTlsPair(cert_path_, key_path_);
  if (!pair) return pair.error();
  auto used = Use(*pair, /*initial=*/true);
  if (!used) return used.error();
  return Ok();
}

std::shared_ptr<boost::asio::ssl::context> Certificates::Current() const {
  std::lock_guard lock(mu_);
  return context_;
}

std::optional<CertificateStatus> Certificates::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

Result<CertificateStatus> Certificates::Use(const TlsPair& pair, bool initial) {
  {
    std::lock_guard lock(mu_);
    seen_cert_ = pair.cert_pem;
    seen_key_ = pair.key_pem;
  }
  auto context = MakeTlsContext(pair);
  if (!context) {
    if (!initial) {
      log::Error("Could not reload the TLS certificate; keeping the one in use",
                 {{"error", context.error().message()}});
      std::lock_guard lock(mu_);
      if (status_) status_->last_error = context.error().message();
    }
    return context.error();
  }
  CertificateStatus status = Describe(**context);
  {
    std::lock_guard lock(mu_);
    context_ = *std::move(context);
    status_ = status;
  }
  if (!initial) {
    log::Info("Reloaded the TLS certificate",
              {{"subject", status.subject}, {"serial", status.serial}});
  }
  return status;
}

Result<CertificateStatus> Certificates::Reload() {
  std::lock_guard reloading(reload_mu_);
  auto pair = ReadTlsPair(cert_path_, key_path_);
  if (!pair) {
    log::Error("Could not reload the TLS certificate; keeping the one in use",
               {{"error", pair.error().message()}});
    std::lock_guard lock(mu_);
    if (status_) status_->last_error = pair.error().message();
    return pair.error();
  }
  return Use(*pair, /*initial=*/false);
}

void Certificates::ReloadIfChanged() {
  std::lock_guard reloading(reload_mu_);
  auto pair = ReadTlsPair(cert_path_, key_path_);
  if (!pair) {
    // The pair in use stays, and the files are looked at again next time; the cause is logged
    // once, not at every look.
    std::lock_guard lock(mu_);
    if (pair.error().message() == unreadable_) return;
    unreadable_ = pair.error().message();
    if (status_) status_->last_error = unreadable_;
    log::Error("Could not reload the TLS certificate; keeping the one in use",
               {{"error", unreadable_}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    unreadable_.clear();
    if (pair->cert_pem == seen_cert_ && pair->key_pem == seen_key_) return;
  }
  (void)Use(*pair, /*initial=*/false);
}

net::awaitable<void> Certificates::Watch(std::weak_ptr<Certificates> certificates,
                                         std::chrono::steady_clock::duration period) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    auto alive = certificates.lock();
    if (!alive) co_return;
    alive->ReloadIfChanged();
  }
}

}  // namespace msup::front
