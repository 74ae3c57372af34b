// HTTPS webhooks on Windows trusting the system: where OpenSSL's copy of the ROOT store does not
// complete a chain, the system's chain engine decides, and it refuses what it does not trust.
// (That it accepts a root Windows fetches on demand needs real Windows: docs/windows-checks.md.)

#include <gtest/gtest.h>

#include <string>

#include "notify/sender.h"
#include "notify/webhook_url.h"
#include "support/run_blocking.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "support/webhook_receiver.h"

namespace msup::notify {
namespace {

Result<unsigned> Post(const std::string& url_text, boost::asio::ssl::context& tls) {
  auto url = ParseWebhookUrl(url_text);
  if (!url) return url.error();
  return testing::RunBlocking(PostJson(*url, "{}", &tls, kSendLimit));
}

TEST(TrustStoreWin, TheSystemsVerifierRefusesAnUntrustedPeerByNameAndByAddress) {
  testing::TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  ASSERT_TRUE(testing::WriteSelfSignedCertificate(cert, key));
  testing::WebhookReceiver receiver(testing::WebhookReceiver::Answer::kOk,
                                    testing::ServerTlsContext(cert.string(), key.string()));
  auto tls = MakeClientTlsContext("");  // the system's trust, not a file's
  ASSERT_TRUE(tls) << tls.error().message();
  const std::string port = std::to_string(receiver.Port());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto sent = Post("https://" + host + ":" + port + "/hook", **tls);
    ASSERT_FALSE(sent) << host << ": a self-signed certificate was trusted";
    EXPECT_NE(sent.error().message().find("certificate verify failed"), std::string::npos)
        << sent.error().message();
  }
  EXPECT_TRUE(receiver.Bodies().empty());
}

}  // namespace
}  // namespace msup::notify
