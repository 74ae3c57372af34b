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
                          "restart: {max_delay: soon}\n", "restart: [1]\n", "notify: {url: x}\n",
                          "notify: [{events: 3}]\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(readConfig(dir.Write("servers.yml", bad)));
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
