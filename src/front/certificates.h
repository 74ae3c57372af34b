#pragma once
// The front's TLS certificate and key, renewed in place: the pair is read again when either file
// changes (looked at on a period) or when asked (POST /multiserver/reload). Connections accepted
// after a reload use the new pair; those open keep the one they began with. A pair that does not
// load leaves the one in use, with an error logged.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "front/status/status_render.h"
#include "front/tls.h"
#include "util/error.h"

namespace msup::front {

class Certificates {
 public:
  Certificates(std::string cert_path, std::string key_path)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}

  // Loads the pair; the error is why it does not load (the front cannot serve TLS then).
  Result<> Load();
  // The context for a new connection; null before Load succeeded. Safe from any thread.
  std::shared_ptr<boost::asio::ssl::context> Current() const;
  // Reads both files again and uses them when they load; otherwise keeps the pair in use and
  // logs the cause ("Could not reload the TLS certificate"), which is the error. Safe from any
  // thread.
  Result<CertificateStatus> Reload();
  // As Reload, when either file differs from what was read last (loaded or not): a pair that
  // failed is tried again only once it changed again. Safe from any thread.
  void ReloadIfChanged();
  // Null before Load succeeded.
  std::optional<CertificateStatus> Status() const;

  // Calls ReloadIfChanged every `period` while `certificates` lives.
  static boost::asio::awaitable<void> Watch(std::weak_ptr<Certificates> certificates,
                                            std::chrono::steady_clock::duration period);

 private:
  // Makes a context of `pair` and uses it; logs a failure.
  Result<CertificateStatus> Use(const TlsPair& pair, bool initial);

  const std::string cert_path_;
  const std::string key_path_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> context_;  // Guarded by mu_.
  std::optional<CertificateStatus> status_;             // Guarded by mu_.
  // What the files held when they were read last, loaded or not.
  std::string seen_cert_, seen_key_;  // Guarded by mu_.
  // Why the files could not be read at the last look; empty when they could.
  std::string unreadable_;  // Guarded by mu_.
  // One reload at a time: a request and the periodic look may meet.
  std::mutex reload_mu_;
};

}  // namespace msup::front
