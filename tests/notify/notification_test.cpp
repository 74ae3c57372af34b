// The pure parts of notifications: the message, webhook addresses, what a chat may show and the
// two rate limits.

#include "notify/notification.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notify/rate_limit.h"
#include "notify/sender.h"
#include "notify/webhook_url.h"

namespace msup::notify {
namespace {

using std::chrono::seconds;
using Kind = core::SupervisionEventKind;

// A message for one event, standing for `count` events.
Notification Note(Kind kind, int64_t number, std::string name, std::string exit_status,
                  std::string error, int64_t restarts, int64_t crashes_in_a_row, int64_t count,
                  bool health = false) {
  core::SupervisionEvent event;
  event.kind = kind;
  event.number = number;
  event.name = std::move(name);
  event.exit_status = std::move(exit_status);
  event.error = std::move(error);
  event.restarts = restarts;
  event.crashes_in_a_row = crashes_in_a_row;
  event.health = health;
  return {event, count};
}

TEST(Notification, JsonCarriesTheSentenceAndTheFields) {
  Notification note = Note(Kind::kCrashed, 3, "Monza <practice>", "exit status 1", "", 4, 2, 3);
  note.event.time = std::chrono::system_clock::from_time_t(1700000000);
  auto doc = nlohmann::json::parse(RenderJson(note));
  EXPECT_EQ(doc["content"],
            "Monza <practice> crashed (exit status 1), 3 times in the last minute; "
            "restarted 4 times so far.");
  EXPECT_EQ(doc["text"], doc["content"]);
  EXPECT_EQ(doc["event"], "crashed");
  EXPECT_EQ(doc["server"], 3);
  EXPECT_EQ(doc["name"], "Monza <practice>");
  EXPECT_EQ(doc["exit_status"], "exit status 1");
  EXPECT_EQ(doc["restarts"], 4);
  EXPECT_EQ(doc["crashes_in_a_row"], 2);
  EXPECT_EQ(doc["count"], 3);
  EXPECT_EQ(doc["time"], "2023-11-14T22:13:20Z");
}

// The instance by its display name only (the seeded "Server N+1" while its own is not known),
// and counts in the singular where they are one.
TEST(Notification, SentencePerEvent) {
  const std::pair<Notification, const char*> cases[] = {
      {Note(Kind::kCrashLoop, 0, "", "exit status 2", "", 7, 5, 1),
       "Server 1 is crashing again soon after each start (5 crashes in a row); restarted 7 "
       "times so far."},
      {Note(Kind::kCrashed, 1, "Server 2", "exit status 2", "", 0, 1, 1),
       "Server 2 crashed (exit status 2); restarted 0 times so far."},
      {Note(Kind::kCrashed, 1, "Server 2", "exit status 2", "", 1, 1, 2),
       "Server 2 crashed (exit status 2), 2 times in the last minute; restarted 1 time so far."},
      {Note(Kind::kCrashLoop, 4, "Spa", "", "", 1, 1, 1),
       "Spa is crashing again soon after each start (1 crash in a row); restarted 1 time so "
       "far."},
      {Note(Kind::kRecovered, 1, "A", "", "", 2, 3, 1),
       "A has been running again for a minute after crashing; restarted 2 times so far."},
      {Note(Kind::kStartFailed, 2, "", "", "fork/exec ./racedesk.exe: Too many open files", 0, 1,
            1),
       "Server 3 could not be restarted (fork/exec ./racedesk.exe: Too many open files); "
       "restarted 0 times so far."},
      {Note(Kind::kRecovered, 1, "A", "", "", 2, 0, 1, /*health=*/true),
       "A answers its health check again; restarted 2 times so far."},
      {Note(Kind::kHung, 4, "B", "", "did not answer 3 health checks in a row", 1, 1, 1),
       "B did not answer 3 health checks in a row and is being restarted; restarted 1 time so "
       "far."},
      {Note(Kind::kScheduledRestart, 0, "Spa", "", "scheduled restart at 05:00", 3, 0, 1),
       "Spa is restarted as scheduled (scheduled restart at 05:00); restarted 3 times so far."},
      // Events of the whole supervisor name no instance and count no restarts.
      {Note(Kind::kUpdated, core::kAllInstances, "", "", "", 0, 0, 1),
       "The game-server files were updated and the instances started again."},
      {Note(Kind::kUpdateFailed, core::kAllInstances, "", "", "SteamCMD: exit status 8", 0, 0, 2),
       "The game-server update failed (SteamCMD: exit status 8), 2 times in the last minute; "
       "the instances were started again on the files they had."},
  };
  for (const auto& [note, sentence] : cases) EXPECT_EQ(Sentence(note), sentence);
}

TEST(Notification, EventOfTheWholeSupervisorHasNoServerNumber) {
  auto doc = nlohmann::json::parse(
      RenderJson(Note(Kind::kUpdated, core::kAllInstances, "", "", "", 0, 0, 1)));
  EXPECT_TRUE(doc["server"].is_null());
  EXPECT_EQ(doc["event"], "updated");
}

TEST(Notification, InvalidUtf8InANameStillRenders) {
  const Notification note = Note(Kind::kCrashed, 0, "bad \xff name", "", "", 0, 0, 1);
  auto doc = nlohmann::json::parse(RenderJson(note));
  EXPECT_EQ(doc["name"], "bad \xef\xbf\xbd name");
}

struct UrlCase {
  const char* url;
  bool parses;
  bool tls = false;
  const char* host = "";
  const char* port = "";
  const char* target = "";
};

TEST(WebhookUrl, Parses) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080/hook?x=1", true, false, "127.0.0.1", "8080", "/hook?x=1"},
      {"HTTPS://discord.example/api/webhooks/1/tok", true, true, "discord.example", "443",
       "/api/webhooks/1/tok"},
      {"http://example.test", true, false, "example.test", "80", "/"},
      {"https://[::1]:9443?q", true, true, "::1", "9443", "/?q"},
      {"http://h/x#frag", true, false, "h", "80", "/x"},
      {"ftp://h/x", false},
      {"http://", false},
      {"http://:80/", false},
      {"http://user:pw@h/", false},
      {"http://h:0/", false},
      {"http://h:65536/", false},
      {"http://h:8x/", false},
      {"http://h/a b", false},
      {"http://[::1/", false},
      {"hooks.example/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseWebhookUrl(c.url);
    ASSERT_EQ(static_cast<bool>(got), c.parses);
    if (!got) continue;
    EXPECT_EQ(got->tls, c.tls);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->target, c.target);
  }
}

// Issue 25: a URL that did not parse was printed whole, secret path included, in the fatal line.
TEST(WebhookUrl, AnErrorShowsOnlySchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"ftp://chat.example/hooks/SECRET", "webhook: ftp://chat.example: not an http or https URL"},
      {"https://user:SECRET@chat.example/hooks/1", "webhook: https://chat.example: user "},
      {"https://chat.example:8x/hooks/SECRET", "webhook: https://chat.example:8x: bad port"},
      {"https://chat.example/hooks/SECRET token", "webhook: https://chat.example: the path "},
      {"chat.example/hooks/SECRET", "webhook: chat.example: not an http or https URL"},
      {"hooks/SECRET://chat.example/x", "webhook: ?://chat.example: not an http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseWebhookUrl(c.url);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.shown)) << got.error().message();
    EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos) << got.error().message();
  }
}

// Issue 25: an instance's name went verbatim into `content`, so a name could ping a whole chat.
TEST(WithoutMentions, BreaksMentionsInContentAndAllowsNone) {
  const std::string zwsp = "\xE2\x80\x8B";
  nlohmann::ordered_json doc = {{"content", "Server 1 (@everyone <@&42> <!channel>) crashed"},
                                {"name", "@everyone"},
                                {"server", 1}};
  auto safe = nlohmann::ordered_json::parse(WithoutMentions(doc.dump()));
  EXPECT_EQ(safe["content"],
            "Server 1 (@" + zwsp + "everyone <@" + zwsp + "&42> <" + zwsp + "!channel>) crashed");
  EXPECT_EQ(safe["allowed_mentions"], nlohmann::ordered_json::parse(R"({"parse":[]})"));
  // The fields are data, not chat text: they stay as they were.
  EXPECT_EQ(safe["name"], "@everyone");
  EXPECT_EQ(safe["server"], 1);
  EXPECT_EQ(WithoutMentions("not json"), "not json");
}

TEST(EventGate, OneMessagePerInstanceAndKindPerMinuteWithCountsCarried) {
  EventGate gate;
  const EventGate::Clock::time_point t0{};
  EXPECT_EQ(gate.Admit(0, "crashed", t0), 1);
  EXPECT_EQ(gate.Admit(0, "crashed", t0 + seconds(10)), std::nullopt);
  EXPECT_EQ(gate.Admit(0, "crashed", t0 + seconds(59)), std::nullopt);
  // Another kind, another instance: their own limits.
  EXPECT_EQ(gate.Admit(0, "crash_loop", t0 + seconds(20)), 1);
  EXPECT_EQ(gate.Admit(1, "crashed", t0 + seconds(20)), 1);
  // The next message stands for the two held back and itself.
  EXPECT_EQ(gate.Admit(0, "crashed", t0 + seconds(60)), 3);
  EXPECT_EQ(gate.Admit(0, "crashed", t0 + seconds(121)), 1);
}

TEST(FailureLogGate, OncePerUrlPerMinute) {
  FailureLogGate gate;
  const FailureLogGate::Clock::time_point t0{};
  EXPECT_TRUE(gate.ShouldLog("http://a", t0));
  EXPECT_FALSE(gate.ShouldLog("http://a", t0 + seconds(30)));
  EXPECT_TRUE(gate.ShouldLog("http://b", t0 + seconds(30)));
  EXPECT_TRUE(gate.ShouldLog("http://a", t0 + seconds(60)));
  EXPECT_FALSE(gate.ShouldLog("http://a", t0 + seconds(61)));
}

}  // namespace
}  // namespace msup::notify
