// Notifications against a loopback receiver over HTTP and HTTPS, including a receiver that
// never answers and one that answers 500.

#include "notify/notifier.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/loop_thread.h"
#include "support/supervisor_process.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "support/webhook_receiver.h"

namespace msup::notify {
namespace {

using std::chrono::seconds;
using testing::WebhookReceiver;

int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

core::SupervisionEvent Event(core::SupervisionEventKind kind, int64_t number) {
  core::SupervisionEvent event;
  event.kind = kind;
  event.number = number;
  event.name = "Server name";
  event.exit_status = "exit status 1";
  event.restarts = 2;
  event.crashes_in_a_row = 1;
  event.time = std::chrono::system_clock::now();
  return event;
}

std::string Url(const char* scheme, const char* host, const WebhookReceiver& receiver,
                const char* path = "/hook") {
  return fmt::format("{}://{}:{}{}", scheme, host, receiver.Port(), path);
}

TEST(Notifier, PostsEachEventToTheWebhooksThatTakeIt) {
  testing::LoopThread loop;
  WebhookReceiver all(WebhookReceiver::Answer::kOk);
  WebhookReceiver crashes_only(WebhookReceiver::Answer::kOk);
  auto notifier =
      Notifier::Start(loop.executor(), {{Url("http", "127.0.0.1", all, "/hook?token=x"), {}},
                                        {Url("http", "127.0.0.1", crashes_only), {"crashed"}}});
  ASSERT_TRUE(notifier) << notifier.error().message();

  (*notifier)->Post(Event(core::SupervisionEventKind::kCrashLoop, 4));
  (*notifier)->Post(Event(core::SupervisionEventKind::kCrashed, 4));
  ASSERT_TRUE(all.WaitForRequests(2, std::chrono::seconds(20)));
  ASSERT_TRUE(crashes_only.WaitForRequests(1, std::chrono::seconds(20)));

  auto first = nlohmann::json::parse(all.Bodies()[0]);
  EXPECT_EQ(first["event"], "crash_loop");
  EXPECT_EQ(first["server"], 4);
  EXPECT_EQ(first["name"], "Server name");
  EXPECT_EQ(first["restarts"], 2);
  EXPECT_EQ(first["allowed_mentions"], nlohmann::json::parse(R"({"parse":[]})")) << first.dump();
  EXPECT_EQ(all.Targets()[0], "/hook?token=x");
  EXPECT_EQ(nlohmann::json::parse(all.Bodies()[1])["event"], "crashed");
  // The crash-loop message went only to the webhook that takes every event.
  auto only = crashes_only.Bodies();
  ASSERT_EQ(only.size(), 1u);
  auto crashed = nlohmann::json::parse(only[0]);
  EXPECT_EQ(crashed["event"], "crashed");
  EXPECT_EQ(crashed["content"], "Server name crashed (exit status 1); restarted 2 times so far.");
}

TEST(Notifier, HttpsVerifiesThePeerAndItsName) {
  testing::LoopThread loop;
  testing::TempDir dir;
  auto cert = dir.path() / "cert.pem";
  auto key = dir.path() / "key.pem";
  ASSERT_TRUE(testing::WriteSelfSignedCertificate(cert, key));
  auto other_cert = dir.path() / "other.pem";
  ASSERT_TRUE(testing::WriteSelfSignedCertificate(other_cert, dir.path() / "other_key.pem"));
  WebhookReceiver receiver(WebhookReceiver::Answer::kOk,
                           testing::ServerTlsContext(cert.string(), key.string()));

  {
    auto notifier = Notifier::Start(loop.executor(), {{Url("https", "localhost", receiver), {}}},
                                    {.ca_file = cert.string()});
    ASSERT_TRUE(notifier) << notifier.error().message();
    (*notifier)->Post(Event(core::SupervisionEventKind::kRecovered, 1));
    ASSERT_TRUE(receiver.WaitForRequests(1, std::chrono::seconds(20)));
    EXPECT_EQ(nlohmann::json::parse(receiver.Bodies()[0])["event"], "recovered");
  }

  // An untrusted certificate, and a trusted one for another name, are refused before anything
  // is sent.
  const std::pair<std::string, std::string> refused[] = {
      {Url("https", "localhost", receiver), other_cert.string()},
      {Url("https", "127.0.0.1", receiver), cert.string()}};
  for (const auto& [url, ca] : refused) {
    SCOPED_TRACE(url);
    ::testing::internal::CaptureStderr();
    {
      auto notifier = Notifier::Start(loop.executor(), {{url, {}}}, {.ca_file = ca});
      ASSERT_TRUE(notifier) << notifier.error().message();
      (*notifier)->Post(Event(core::SupervisionEventKind::kCrashed, 2));
      testing::WaitUntil([] { return false; }, std::chrono::milliseconds(1500));
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Could not send a notification"), std::string::npos) << log;
    EXPECT_NE(log.find("TLS handshake"), std::string::npos) << log;
  }
  EXPECT_EQ(receiver.Bodies().size(), 1u);
}

// A receiver that never answers holds one send for its bound only; the next webhook still gets
// its message, and Post never waits for either.
TEST(Notifier, ReceiverThatHangsIsBoundedAndDelaysNothingElse) {
  testing::LoopThread loop;
  WebhookReceiver hangs(WebhookReceiver::Answer::kNever);
  WebhookReceiver answers(WebhookReceiver::Answer::kOk);
  ::testing::internal::CaptureStderr();
  {
    auto notifier = Notifier::Start(
        loop.executor(),
        {{Url("http", "127.0.0.1", hangs), {}}, {Url("http", "127.0.0.1", answers), {}}},
        {.send_limit = seconds(1)});
    ASSERT_TRUE(notifier) << notifier.error().message();
    for (int i = 0; i < 3; ++i) (*notifier)->Post(Event(core::SupervisionEventKind::kCrashed, i));
    EXPECT_TRUE(answers.WaitForRequests(3, std::chrono::seconds(30)));
    EXPECT_EQ(hangs.Bodies().size(), 3u);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  // Three timeouts, one line: failures are logged once per URL per minute.
  EXPECT_EQ(CountOf(log, "Could not send a notification"), 1) << log;
  EXPECT_NE(log.find(fmt::format("url=http://127.0.0.1:{} error=", hangs.Port())),
            std::string::npos)
      << log;
}

TEST(Notifier, ServerErrorIsLoggedOncePerUrl) {
  testing::LoopThread loop;
  WebhookReceiver fails(WebhookReceiver::Answer::kServerError);
  ::testing::internal::CaptureStderr();
  {
    auto notifier =
        Notifier::Start(loop.executor(), {{Url("http", "127.0.0.1", fails, "/secret/token"), {}}});
    ASSERT_TRUE(notifier) << notifier.error().message();
    for (int i = 0; i < 4; ++i) (*notifier)->Post(Event(core::SupervisionEventKind::kCrashed, i));
    EXPECT_TRUE(fails.WaitForRequests(4, std::chrono::seconds(20)));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(log, "Could not send a notification"), 1) << log;
  EXPECT_NE(log.find("webhook: answer 500"), std::string::npos) << log;
  // The path, which often holds the webhook's secret, stays out of the log.
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST(Notifier, FullQueueDropsTheOldestAndSaysSo) {
  testing::LoopThread loop;
  WebhookReceiver hangs(WebhookReceiver::Answer::kNever);
  ::testing::internal::CaptureStderr();
  {
    auto notifier = Notifier::Start(loop.executor(), {{Url("http", "127.0.0.1", hangs), {}}},
                                    {.queue_limit = 2, .send_limit = seconds(30)});
    ASSERT_TRUE(notifier) << notifier.error().message();
    for (int i = 0; i < 10; ++i) (*notifier)->Post(Event(core::SupervisionEventKind::kCrashed, i));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(log, "Dropped a notification"), 1) << log;
}

TEST(Notifier, RejectsBadWebhooks) {
  testing::LoopThread loop;
  EXPECT_FALSE(Notifier::Start(loop.executor(), {{"ftp://h/x", {}}}));
  auto unknown =
      Notifier::Start(loop.executor(), {{"http://127.0.0.1:9/x", {"crashed", "exploded"}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "notify: http://127.0.0.1:9: unknown event \"exploded\"");
}

}  // namespace
}  // namespace msup::notify
