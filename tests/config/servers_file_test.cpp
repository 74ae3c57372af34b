#include "config/servers_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace msup::config {
namespace {

struct ReadCase {
  const char* name;
  const char* content;
  bool reads;
  int64_t servers = 0;
  std::vector<int64_t> overrides = {};
};

const ReadCase kReadCases[] = {
    {"Full", "servers: 3\nmax_clients_override: [10, -1]\n", true, 3, {10, -1}},
    {"BlockList", "max_clients_override:\n  - 4\n  -\nservers: 2\n", true, 2, {4, 0}},
    {"MissingKeysAreZero", "other: 1\n", true},
    {"UnknownKeysIgnored", "servers: 1\nextra: {a: [1]}\n", true, 1},
    {"NullValuesAreZero", "servers:\nmax_clients_override: ~\n", true},
    {"OnlyFirstDocument", "servers: 2\n---\nservers: 5\n", true, 2},
    {"LaterDocumentNotParsed", "servers: 2\n---\n[broken\n", true, 2},
    {"EmptyFile", "", false},
    {"CommentsOnly", "# nothing here\n", false},
    {"NullDocument", "~\n", false},
    {"EmptyDocument", "---\n", false},
    {"ServersNotInteger", "servers: abc\n", false},
    {"ServersFloat", "servers: 2.5\n", false},
    {"ServersQuoted", "servers: \"2\"\n", false},
    {"ServersList", "servers: [1]\n", false},
    {"OverridesScalar", "max_clients_override: 5\n", false},
    {"OverrideText", "max_clients_override: [a]\n", false},
    {"NotAMapping", "- 1\n- 2\n", false},
    {"Malformed", "servers: [\n", false},
};

class ReadServersFileTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadServersFileTest, Reads) {
  const ReadCase& c = GetParam();
  testing::TempDir dir;
  auto got = readConfig(dir.Write("servers.yml", c.content));
  ASSERT_EQ(got.has_value(), c.reads) << (got ? "" : got.error().message());
  if (!got) return;
  EXPECT_EQ(got->Servers, c.servers);
  EXPECT_EQ(got->MaxClientsOverride, c.overrides);
}

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Files, ReadServersFileTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return info.param.name; });

TEST(ReadServersFile, StatusSettings) {
  testing::TempDir dir;
  auto absent = readConfig(dir.Write("servers.yml", "servers: 1\n"));
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->Status.Allow);  // the loopback default
  EXPECT_EQ(absent->Status.Token, "");

  auto given = readConfig(dir.Write(
      "servers.yml",
      "servers: 1\nstatus:\n  allow: [\"10.0.0.0/8\", \"::1\"]\n  token: abc\n  later: 1\n"));
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(given->Status.Allow, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  EXPECT_EQ(given->Status.Token, "abc");

  auto empty = readConfig(dir.Write("servers.yml", "servers: 1\nstatus:\n  allow: []\n"));
  ASSERT_TRUE(empty) << empty.error().message();
  ASSERT_TRUE(empty->Status.Allow);  // an empty list shuts every network out
  EXPECT_TRUE(empty->Status.Allow->empty());

  for (const char* wrong :
       {"status: 5\n", "status:\n  allow: 10.0.0.0/8\n", "status:\n  token: [a]\n"}) {
    SCOPED_TRACE(wrong);
    auto refused = readConfig(dir.Write("servers.yml", wrong));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("status"), std::string::npos)
        << refused.error().message();
  }
}

TEST(ReadServersFile, ErrorTexts) {
  testing::TempDir dir;
  auto missing = readConfig("servers.yml.does-not-exist");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open servers.yml.does-not-exist: No such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());

  auto path = dir.Write("servers.yml", "");
  auto empty = readConfig(path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "decode " + path.string() + ": EOF");

  auto null = readConfig(dir.Write("servers.yml", "null\n"));
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "decode " + path.string() + ": the document is null");
}

// The optional restart and notify sections: absent means today's behaviour and no webhooks;
// unknown keys inside them are ignored like those at the top.
TEST(ReadServersFile, RestartAndNotifySections) {
  testing::TempDir dir;
  auto plain = readConfig(dir.Write("servers.yml", "servers: 1\n"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Restart.Backoff);
  EXPECT_EQ(plain->Restart.MaxDelay, std::chrono::seconds(60));
  EXPECT_TRUE(plain->Notify.empty());

  auto full = readConfig(dir.Write("servers.yml",
                                   "servers: 1\n"
                                   "restart: {backoff: true, max_delay: 2m30s, jitter: 1}\n"
                                   "notify:\n"
                                   "  - url: https://example.test/hook\n"
                                   "    events: [crashed, crash_loop]\n"
                                   "    colour: red\n"
                                   "  - url: http://127.0.0.1:9/x\n"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->Restart.Backoff);
  EXPECT_EQ(full->Restart.MaxDelay, std::chrono::seconds(150));
  ASSERT_EQ(full->Notify.size(), 2u);
  EXPECT_EQ(full->Notify[0].URL, "https://example.test/hook");
  EXPECT_EQ(full->Notify[0].Events, (std::vector<std::string>{"crashed", "crash_loop"}));
  EXPECT_EQ(full->Notify[1].URL, "http://127.0.0.1:9/x");
  EXPECT_TRUE(full->Notify[1].Events.empty());

  for (const char* bad : {"restart: {backoff: maybe}\n", "restart: {max_delay: -1s}\n",
                          "restart: {max_delay: 60}\n", "restart: {max_delay: \"60\"}\n",
                          "restart: {max_delay: 1.5}\n", "restart: {max_delay: soon}\n",
                          "restart: [1]\n", "notify: {url: x}\n", "notify: [{events: 3}]\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(readConfig(dir.Write("servers.yml", bad)));
  }
}

// The optional front section: absent keys keep the front's defaults; a value that is no
// duration above zero, or no count above zero, is an error naming the key.
TEST(ReadServersFile, FrontSection) {
  testing::TempDir dir;
  auto plain = readConfig(dir.Write("servers.yml", "servers: 1\n"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Front.HeaderTimeout || plain->Front.BodyTimeout || plain->Front.IdleTimeout ||
               plain->Front.MaxConnections || plain->Front.MaxConnectionsPerAddress);

  auto full = readConfig(dir.Write("servers.yml",
                                   "front:\n"
                                   "  header_timeout: 10s\n"
                                   "  body_timeout: 1m\n"
                                   "  idle_timeout: 500ms\n"
                                   "  max_connections: 900\n"
                                   "  max_connections_per_address: 30\n"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->Front.HeaderTimeout, std::chrono::seconds(10));
  EXPECT_EQ(full->Front.BodyTimeout, std::chrono::minutes(1));
  EXPECT_EQ(full->Front.IdleTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(full->Front.MaxConnections, 900);
  EXPECT_EQ(full->Front.MaxConnectionsPerAddress, 30);

  const std::pair<const char*, const char*> bad[] = {
      {"front: {header_timeout: 0s}\n", "front.header_timeout"},
      {"front: {body_timeout: -5s}\n", "front.body_timeout"},
      {"front: {idle_timeout: soon}\n", "front.idle_timeout"},
      {"front: {max_connections: 0}\n", "front.max_connections"},
      {"front: {max_connections_per_address: many}\n", "front.max_connections_per_address"},
      {"front: [1]\n", "front"},
  };
  for (const auto& [text, key] : bad) {
    SCOPED_TRACE(text);
    auto refused = readConfig(dir.Write("servers.yml", text));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(key), std::string::npos) << refused.error().message();
  }
}

// A mistyped key is ignored as any unknown key is, and listed with its line and the known key
// it most likely stands for.
TEST(ReadServersFile, UnknownKeysAreNamedWithTheKeyMeant) {
  testing::TempDir dir;
  auto got = readConfig(dir.Write("servers.yml",
                                  "server: 2\n"
                                  "Servers: 3\n"
                                  "restart:\n"
                                  "  backof: true\n"
                                  "  maxdelay: 2m\n"
                                  "max_delay: 1m\n"
                                  "notify:\n"
                                  "  - url: http://127.0.0.1:9/x\n"
                                  "    evnets: [crashed]\n"
                                  "  - {url: http://127.0.0.1:9/y, colour: red}\n"
                                  "colour: red\n"
                                  "status: {alow: []}\n"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Servers, 0);
  EXPECT_FALSE(got->Restart.Backoff);
  EXPECT_EQ(got->Notify.size(), 2u);
  std::vector<std::string> warnings;
  for (const auto& unknown : got->UnknownKeys) warnings.push_back(unknown.Warning());
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          R"(servers.yml: unknown key "server" on line 1 ignored (did you mean "servers"?))",
          R"(servers.yml: unknown key "Servers" on line 2 ignored (did you mean "servers"?))",
          R"(servers.yml: unknown key "restart.backof" on line 4 ignored (did you mean "restart.backoff"?))",
          R"(servers.yml: unknown key "restart.maxdelay" on line 5 ignored (did you mean "restart.max_delay"?))",
          R"(servers.yml: unknown key "max_delay" on line 6 ignored (did you mean "restart.max_delay"?))",
          R"(servers.yml: unknown key "notify[].evnets" on line 9 ignored (did you mean "notify[].events"?))",
          R"(servers.yml: unknown key "notify[].colour" on line 10 ignored)",
          R"(servers.yml: unknown key "colour" on line 11 ignored)",
          R"(servers.yml: unknown key "status.alow" on line 12 ignored (did you mean "status.allow"?))",
      }));

  auto known = readConfig(dir.Write("servers.yml", "servers: 1\nrestart: {backoff: true}\n"));
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->UnknownKeys.empty());
}

// The durations of servers.yml need their unit: a bare 60 would otherwise count nanoseconds.
TEST(ReadServersFile, DurationWithoutUnitIsRefused) {
  testing::TempDir dir;
  auto bare = readConfig(dir.Write("servers.yml", "servers: 1\nrestart:\n  max_delay: 60\n"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(),
            R"(yaml: line 3: restart.max_delay: the duration "60" needs a unit, as in 60s or 60m)");
  auto zero = readConfig(dir.Write("servers.yml", "restart: {max_delay: 0}\n"));
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->Restart.MaxDelay.count(), 0);
}

// The health monitor is off unless health.interval is set; a wrong value is a clear error.
TEST(ReadServersFile, HealthSection) {
  testing::TempDir dir;
  auto plain = readConfig(dir.Write("servers.yml", "servers: 1\n"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Health.Interval);
  EXPECT_EQ(plain->Health.RestartAfter, 0);

  auto full = readConfig(
      dir.Write("servers.yml", "servers: 1\nhealth: {interval: 1.5s, restart_after: 3}\n"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->Health.Interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(full->Health.RestartAfter, 3);

  auto null = readConfig(dir.Write("servers.yml", "health: {interval: ~}\n"));
  ASSERT_TRUE(null) << null.error().message();
  EXPECT_FALSE(null->Health.Interval);

  struct Bad {
    const char* yaml;
    const char* says;
  };
  for (const Bad& bad : {Bad{"health: {interval: 0s}\n", "at least 100ms"},
                         Bad{"health: {interval: 50ms}\n", "at least 100ms"},
                         Bad{"health: {interval: soon}\n", "health.interval"},
                         Bad{"health: {interval: 1s, restart_after: -1}\n", "not negative"},
                         Bad{"health: {restart_after: 3}\n", "needs health.interval"},
                         Bad{"health: 5s\n", "a mapping"}}) {
    SCOPED_TRACE(bad.yaml);
    auto refused = readConfig(dir.Write("servers.yml", bad.yaml));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(bad.says), std::string::npos)
        << refused.error().message();
  }
}

TEST(ReadServersFile, LogSection) {
  testing::TempDir dir;
  auto defaults = readConfig(dir.Write("a.yml", "servers: 1\n"));
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->Log.File);
  EXPECT_EQ(defaults->Log.MaxSize, 10u << 20);
  EXPECT_EQ(defaults->Log.Keep, 5);
  EXPECT_FALSE(defaults->Log.Instances);

  auto set = readConfig(dir.Write(
      "b.yml",
      "log:\n  file: logs/supervisor.log\n  max_size: 2MiB\n  keep: 0\n  instances: true\n"));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Log.File, "logs/supervisor.log");
  EXPECT_EQ(set->Log.MaxSize, 2u << 20);
  EXPECT_EQ(set->Log.Keep, 0);
  EXPECT_TRUE(set->Log.Instances);

  for (const char* wrong :
       {"log: {max_size: 10}\n", "log: {max_size: 10 parsecs}\n", "log: {max_size: [1]}\n",
        "log: {keep: -1}\n", "log: {keep: 1001}\n", "log: {instances: maybe}\n", "log: [file]\n"}) {
    auto got = readConfig(dir.Write("c.yml", wrong));
    EXPECT_FALSE(got) << wrong;
    if (!got) {
      EXPECT_NE(got.error().message().find("log"), std::string::npos) << got.error().message();
    }
  }
}

// Nothing is scheduled without the section; times are read as text (a plain 05:00 included,
// which YAML 1.1 would take for a number), sorted and made unique; durations need their unit.
TEST(ReadServersFile, ScheduleSection) {
  testing::TempDir dir;
  auto defaults = readConfig(dir.Write("a.yml", "servers: 1\n"));
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->Schedule.Restart.empty());
  EXPECT_TRUE(defaults->Schedule.Update.empty());
  EXPECT_EQ(defaults->Schedule.MaxWait, std::chrono::hours(2));
  EXPECT_EQ(defaults->Schedule.UpdateTimeout, std::chrono::minutes(30));
  EXPECT_EQ(defaults->Schedule.IdlePoll, std::chrono::seconds(30));
  EXPECT_EQ(defaults->Front.CertificateCheck, std::chrono::seconds(60));

  auto set = readConfig(dir.Write("b.yml",
                                  "schedule:\n  restart: 05:00\n  update: [\"17:30\", 4:05, "
                                  "\"17:30\"]\n  max_wait: 0s\n  update_timeout: 1h\n"
                                  "  idle_poll: 500ms\nfront: {certificate_check: 5s}\n"));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Schedule.Restart, (std::vector<DailyTime>{{5, 0}}));
  EXPECT_EQ(set->Schedule.Update, (std::vector<DailyTime>{{4, 5}, {17, 30}}));
  EXPECT_EQ(set->Schedule.MaxWait.count(), 0);
  EXPECT_EQ(set->Schedule.UpdateTimeout, std::chrono::hours(1));
  EXPECT_EQ(set->Schedule.IdlePoll, std::chrono::milliseconds(500));
  EXPECT_EQ(set->Front.CertificateCheck, std::chrono::seconds(5));

  struct Bad {
    const char* yaml;
    const char* says;
  };
  for (const Bad& bad : {Bad{"schedule: {restart: 25:00}\n", "schedule.restart"},
                         Bad{"schedule: {restart: [\"05:00\", noon]}\n", "a time of day"},
                         Bad{"schedule: {update: {at: 5}}\n", "schedule.update"},
                         Bad{"schedule: {max_wait: 2}\n", "needs a unit"},
                         Bad{"schedule: {max_wait: -1s}\n", "not negative"},
                         Bad{"schedule: {update_timeout: 0s}\n", "above zero"},
                         Bad{"schedule: {idle_poll: 10ms}\n", "at least 100ms"},
                         Bad{"front: {certificate_check: 500ms}\n", "at least 1s"}}) {
    SCOPED_TRACE(bad.yaml);
    auto refused = readConfig(dir.Write("c.yml", bad.yaml));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(bad.says), std::string::npos)
        << refused.error().message();
  }
}

TEST(ParseDailyTime, FormsAndErrors) {
  const struct {
    const char* text;
    bool parses;
    DailyTime time = {};
  } cases[] = {
      {"05:00", true, {5, 0}},
      {"5:07", true, {5, 7}},
      {"23:59", true, {23, 59}},
      {"00:00", true, {0, 0}},
      {"24:00", false},
      {"12:60", false},
      {"12:5", false},
      {"123:00", false},
      {":30", false},
      {"12-30", false},
      {"+1:30", false},
      {"1 :30", false},
      {"", false},
      {"05:00:30", true, {5, 0, 30}},
      {"05:00:00", true, {5, 0}},
      {"05:00:60", false},
      {"05:00:", false},
      {"05:00:3", false},
      {"5:00:30:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDailyTime(c.text);
    ASSERT_EQ(got.has_value(), c.parses);
    if (got) {
      EXPECT_EQ(*got, c.time);
      EXPECT_EQ(ParseDailyTime(FormatDailyTime(*got)).value(), c.time);
    }
  }
}

TEST(ParseByteSize, UnitsAndErrors) {
  const struct {
    const char* text;
    uint64_t bytes;  // 0: an error
  } kCases[] = {
      {"1024", 1024},
      {"10MiB", 10u << 20},
      {"10 MiB", 10u << 20},
      {"500KB", 500000},
      {"3GB", 3000000000u},
      {"1GiB", 1u << 30},
      {"7B", 7},
      {"", 0},
      {"MiB", 0},
      {"-1", 0},
      {"1.5MiB", 0},
      {"10mib", 0},
      {"10  MiB", 0},
      {"99999999999999999999", 0},
      {"20000000000GiB", 0},
  };
  for (const auto& c : kCases) {
    auto got = ParseByteSize(c.text);
    if (c.bytes == 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace msup::config
