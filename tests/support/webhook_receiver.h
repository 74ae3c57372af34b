#pragma once
// A webhook receiver on loopback for notification tests: it reads each POST and answers 200,
// answers 500, or never answers. A LoopbackServer; every wait is bounded.

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace msup::testing {

class WebhookReceiver {
 public:
  enum class Answer { kOk, kServerError, kNever };

  // Listens on 127.0.0.1 at a free port; with `tls`, speaks HTTPS with that context.
  explicit WebhookReceiver(Answer answer, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  unsigned short Port() const;
  // The bodies of the requests read so far, in order.
  std::vector<std::string> Bodies() const;
  // The request targets ("/hook?x=1") read so far.
  std::vector<std::string> Targets() const;
  // True once at least `count` requests were read, false after `timeout`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  // Last: stopped first, while what its connections use still exists.
  std::unique_ptr<LoopbackServer> server_;
};

// A server context with the certificate and key at the given paths.
std::shared_ptr<boost::asio::ssl::context> ServerTlsContext(const std::string& cert,
                                                            const std::string& key);

}  // namespace msup::testing
