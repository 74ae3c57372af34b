/*
 * Pins the text form of config.yml from both sides. A fully set record and a default one are
 * encoded, compared byte for byte with the two literal files below, and parsed back. Hand-written
 * YAML then fixes what the parser tolerates and what makes it refuse a file. The last group runs
 * ReadConfig on files in a temporary directory, since it can rewrite the file it reads.
 * FullConfiguration and kFullFile describe the same record, so a new field has to go into both,
 * and its zero form into kEmptyFile.
 */
#include "config/configuration.h"

#include <gtest/gtest.h>

#include "config/session_store.h"
#include "support/temp_dir.h"

namespace msup::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Every field set, with texts that an ordinary writer would get wrong: YAML 1.1 booleans,
// numbers and null, indicators, blanks at the ends, line breaks, control bytes, non-ASCII.
Configuration FullConfiguration() {
  Configuration c;
  c.HTTP.Hostname = "0.0.0.0:8772";
  c.HTTP.SessionKey = "k3y with: colon";
  c.HTTP.SessionPrefix = "server_2";
  c.HTTP.SessionMaxAge = hours(720);
  c.HTTP.BaseURL = "https://example.test/racedesk";
  // The braces fill members by position: enabled flag, certificate path, key path. Reordering the
  // struct's members changes what this line means.
  c.HTTP.TLS = {true, "certs/server.crt", "certs/server.key"};
  c.HTTP.CSRFProtection = true;
  // A plain yes would be a YAML 1.1 boolean, so the password must come out quoted. The install
  // path stays plain, where a backslash is an ordinary character and is not doubled.
  c.Steam = {"driver", "yes", "C:\\Program Files\\assetto", true, "acServer.exe"};
  c.Store = {"json", "store.json", "../../shared_store.json", milliseconds(1500)};
  c.LiveMap.IntervalMs = 500;
  // The argument 12000 is a text that looks like an integer and must be quoted. The second plugin
  // shows that an empty argument list is written as [] and not left out.
  c.Server.Plugins = {{"kissmyrank.exe", {"--port", "12000", "C:\\My Plugins\\cfg.json"}},
                      {"stracker.exe", {}}};
  c.Server.DisablePlugins = true;
  c.Server.AuditLogging = true;
  c.Server.PerformanceMode = true;
  c.Server.DisableWindowsBrowserOpen = true;
  c.Server.ScanContentFolderForChanges = true;
  c.Server.EnableAdminCheck = true;
  c.Server.Results = {true, true};
  // Entries match the run_on_start items of kFullFile one by one. A dash starts a list item only
  // when a blank follows, which is why "- dash" needs quotes and "-x" does not.
  c.Server.RunOnStart = {
      "null", "",    " padded ",   "line\nbreak\ttab", "ctl\x01", "#not comment", "- dash",
      "0755", "1e3", "2024-01-02", "Grüße 日本",       "~",       "on",           "-x"};
  c.Accounts.AdminPasswordOverride = "\"quoted\" \\ back";
  c.Monitoring.Enabled = true;
  c.Championships.RecaptchaConfig = {"site", "12345"};
  c.Lua.Enabled = true;
  return c;
}

// In a raw string the backslashes belong to the file: "ctl\x01" is here a backslash, an x and two
// digits, the escape for the single control byte set above. The text starts right after the
// parenthesis, so the file has no blank first line.
constexpr char kFullFile[] = R"(http:
  hostname: 0.0.0.0:8772
  session_key: "k3y with: colon"
  session_prefix: server_2
  session_max_age: 720h0m0s
  racedesk_base_URL: https://example.test/racedesk
  tls:
    enabled: true
    cert_path: certs/server.crt
    key_path: certs/server.key
  csrf_protection: true
steam:
  username: driver
  password: "yes"
  install_path: C:\Program Files\assetto
  force_update: true
  executable_path: acServer.exe
store:
  type: json
  path: store.json
  shared_data_path: ../../shared_store.json
  scheduled_event_check_loop: 1.5s
live_map:
  refresh_interval_ms: 500
server:
  plugins:
    - executable: kissmyrank.exe
      arguments:
        - --port
        - "12000"
        - C:\My Plugins\cfg.json
    - executable: stracker.exe
      arguments: []
  disable_plugins: true
  audit_logging: true
  performance_mode: true
  dont_open_browser: true
  scan_content_folder_for_changes: true
  enable_admin_check: true
  results:
    index_laps: true
    index_crashes: true
  run_on_start:
    - "null"
    - ""
    - " padded "
    - "line\nbreak\ttab"
    - "ctl\x01"
    - "#not comment"
    - "- dash"
    - "0755"
    - "1e3"
    - "2024-01-02"
    - Grüße 日本
    - "~"
    - "on"
    - -x
accounts:
  admin_password_override: "\"quoted\" \\ back"
monitoring:
  enabled: true
championships:
  recaptcha:
    site_key: site
    secret_key: "12345"
lua:
  enabled: true
)";

// A default record still writes every key. The unset session_max_age becomes null, while the loop
// interval, which is not optional, becomes 0s.
constexpr char kEmptyFile[] = R"(http:
  hostname: ""
  session_key: ""
  session_prefix: ""
  session_max_age: null
  racedesk_base_URL: ""
  tls:
    enabled: false
    cert_path: ""
    key_path: ""
  csrf_protection: false
steam:
  username: ""
  password: ""
  install_path: ""
  force_update: false
  executable_path: ""
store:
  type: ""
  path: ""
  shared_data_path: ""
  scheduled_event_check_loop: 0s
live_map:
  refresh_interval_ms: 0
server:
  plugins: []
  disable_plugins: false
  audit_logging: false
  performance_mode: false
  dont_open_browser: false
  scan_content_folder_for_changes: false
  enable_admin_check: false
  results:
    index_laps: false
    index_crashes: false
  run_on_start: []
accounts:
  admin_password_override: ""
monitoring:
  enabled: false
championships:
  recaptcha:
    site_key: ""
    secret_key: ""
lua:
  enabled: false
)";

TEST(EncodeConfiguration, WritesEveryKeyOfAFullRecordInTableOrder) {
  EXPECT_EQ(EncodeConfiguration(FullConfiguration()), kFullFile);
}

TEST(EncodeConfiguration, WritesEveryKeyOfAnEmptyRecord) {
  EXPECT_EQ(EncodeConfiguration(Configuration{}), kEmptyFile);
}

TEST(EncodeConfiguration, RoundTripsEveryValue) {
  for (const Configuration& original : {FullConfiguration(), Configuration{}}) {
    auto back = ParseConfiguration(EncodeConfiguration(original));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, original);
    // Encoding the reread record must give the same bytes, so repeated reads and writes cannot
    // make the file drift.
    EXPECT_EQ(EncodeConfiguration(*back), EncodeConfiguration(original));
  }
}

TEST(ParseConfiguration, IsLenient) {
  auto got = ParseConfiguration(R"(# comment
unknown_section: {a: 1}
http:
  hostname: 8080            # plain scalars are read as their text
  session_max_age: 3600     # a bare integer counts nanoseconds
  unknown_key: [1, 2]
  tls:
    enabled: yes
steam:
  password: true
  force_update: on
store:
  scheduled_event_check_loop: -1h30m
live_map:
  refresh_interval_ms: 0x10
server:
  plugins:
    - executable: a.exe
    -
  run_on_start:
accounts:
)");
  ASSERT_TRUE(got) << got.error().message();
  // Starts from the default record, so the unknown section, the unknown key and the sections or
  // lists without a value must leave no trace in the result.
  Configuration want;
  want.HTTP.Hostname = "8080";
  // The bare 3600 is 3600 ns, not an hour; a text with a unit is needed for anything else.
  want.HTTP.SessionMaxAge = std::chrono::nanoseconds(3600);
  want.HTTP.TLS.Enabled = true;
  want.Steam.Password = "true";
  want.Steam.ForceUpdate = true;
  // The sign covers the whole text, not just its first unit: -1h30m is -(60 + 30) minutes, not -60
  // + 30.
  want.Store.ScheduledEventCheckLoop = -std::chrono::minutes(90);
  want.LiveMap.IntervalMs = 16;
  // The lone dash is a null item. It becomes a default plugin and is not dropped, so the list has
  // two entries.
  want.Server.Plugins = {{"a.exe", {}}, {}};
  EXPECT_EQ(*got, want);
}

TEST(ParseConfiguration, NullOrEmptyMeansZero) {
  // Null is tried at each level: no document, a null document, a null value and null sections.
  for (const char* text : {"", "~\n", "http:\n  session_max_age: null\n", "http: ~\nlua:\n"}) {
    SCOPED_TRACE(text);
    auto got = ParseConfiguration(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Configuration{});
    // Unset must stay distinct from a zero duration, because createSessionStore gives an unset age
    // its 30-day default.
    EXPECT_FALSE(got->HTTP.SessionMaxAge.has_value());
  }
}

TEST(ParseConfiguration, WrongKindsFailTheWholeRead) {
  // Each text holds one fault, and one is enough to refuse the whole file; no field quietly falls
  // back to its default. The integer with twenty nines is refused because it exceeds 64 bits.
  const char* cases[] = {
      "http:\n  tls:\n    enabled: abc\n",
      "http:\n  tls:\n    enabled: \"true\"\n",  // quoted: a text, not a boolean
      "http:\n  csrf_protection: 1\n",
      "http:\n  csrf_protection: {a: 1}\n",
      "http:\n  hostname: {a: 1}\n",
      "http:\n  hostname: [a]\n",
      "http:\n  session_max_age: 30 days\n",
      "store:\n  scheduled_event_check_loop: 1.5\n",
      "store:\n  scheduled_event_check_loop: \"3600\"\n",  // quoted: a duration text, no unit
      "live_map:\n  refresh_interval_ms: 1.5\n",
      "live_map:\n  refresh_interval_ms: abc\n",
      "live_map:\n  refresh_interval_ms: 99999999999999999999\n",
      "server:\n  run_on_start: abc\n",
      "server:\n  plugins: [5]\n",
      "server:\n  plugins:\n    - arguments: {a: b}\n",
      "http: 5\n",
      "- a\n- b\n",
      "http: [\n",  // malformed
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseConfiguration(text));
  }
  auto error = ParseConfiguration("lua: {}\nhttp:\n  tls:\n    enabled: abc\n");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(),
            "yaml: line 4: http.tls.enabled: cannot read \"abc\" as a boolean");
}

// ---- ReadConfig ----

constexpr char kPlaceholder[] = "YQPARI_RR_MP_UFTSMJWGV";

// Builds both the input and the expected file, so a comparison fails if anything besides the key
// changes, be it a comment, a blank line or spacing. The key goes in unquoted and must be a valid
// plain scalar.
std::string WithKey(const std::string& comment, const std::string& key) {
  return "# " + comment +
         "\nhttp:\n  hostname: 0.0.0.0:8772   # listen here\n  session_key: " + key +
         "\n\n# the end\n";
}

// Accepts exactly 64 lowercase hexadecimal digits, the text of 32 bytes; uppercase digits are
// refused.
bool IsHexKey(const std::string& key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(ReadConfig, ReplacesThePlaceholderKeyInPlaceAndKeepsComments) {
  testing::TempDir dir;
  std::string original = WithKey("keep me", kPlaceholder);
  auto path = dir.Write("config.yml", original);

  ::testing::internal::CaptureStderr();
  auto config = ReadConfig(path);
  // Capturing ends before the first assertion, since a failed ASSERT returns at once and would
  // leave stderr redirected.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config) << config.error().message();

  // The new key is not known beforehand, so it is taken from the returned record. The file must
  // then hold that same key, or the next start would sign with a different one.
  std::string key = config->HTTP.SessionKey;
  EXPECT_TRUE(IsHexKey(key)) << key;
  EXPECT_EQ(dir.Read("config.yml"), WithKey("keep me", key));
  EXPECT_NE(log.find("HTTP Session Key (http.session_key) entry in config.yml is misconfigured "
                     "and insecure."),
            std::string::npos);
  EXPECT_NE(log.find("Racedesk will automatically generate a new session key to replace this."),
            std::string::npos);

  // The next start finds a real key and leaves the file alone.
  auto again = ReadConfig(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->HTTP.SessionKey, key);
  EXPECT_EQ(dir.Read("config.yml"), WithKey("keep me", key));
}

TEST(ReadConfig, ReplacesOnlyTheFirstOccurrenceEvenInAComment) {
  testing::TempDir dir;
  auto path =
      dir.Write("config.yml", WithKey(std::string("old key was ") + kPlaceholder, kPlaceholder));
  auto config = ReadConfig(path);
  ASSERT_TRUE(config) << config.error().message();
  std::string key = config->HTTP.SessionKey;
  EXPECT_TRUE(IsHexKey(key)) << key;
  EXPECT_EQ(dir.Read("config.yml"), WithKey("old key was " + key, kPlaceholder));
}

TEST(ReadConfig, LeavesAnyOtherKeyAndTheFileAlone) {
  // The placeholder is matched whole and case-sensitively: lower case or one character short is an
  // ordinary key. A weak key is kept as well, since only the placeholder leads to a replacement.
  for (std::string key : {"yqpari_rr_mp_uftsmjwgv", "YQPARI_RR_MP_UFTSMJWG", "weak"}) {
    SCOPED_TRACE(key);
    testing::TempDir dir;
    std::string original = WithKey(kPlaceholder, key);  // the comment must not trigger it
    auto path = dir.Write("config.yml", original);
    auto config = ReadConfig(path);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->HTTP.SessionKey, key);
    EXPECT_EQ(dir.Read("config.yml"), original);
  }
}

TEST(ReadConfig, FillsTheExecutableDefaultAndWarnsOfThePasswordOverride) {
  testing::TempDir dir;
  auto path = dir.Write("config.yml",
                        "http:\n  session_key: secret\n  session_max_age: 1.5s\n"
                        "accounts:\n  admin_password_override: hunter2\n");
  ::testing::internal::CaptureStderr();
  auto config = ReadConfig(path);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config) << config.error().message();

  EXPECT_EQ(config->Steam.ExecutablePath, "acServer.exe");
  // The default is filled into the record itself, so a later write puts it into the file.
  EXPECT_NE(EncodeConfiguration(*config).find("  executable_path: acServer.exe\n"),
            std::string::npos);
  EXPECT_EQ(createSessionStore(config->HTTP).cookies.Options.MaxAge, 1);

  EXPECT_NE(log.find("WARNING! Admin Password Override is set. Please only have this set if you "
                     "are resetting your admin account password!"),
            std::string::npos);
  // The warning may say that an override is set but must not show the password.
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST(ReadConfig, AMissingFileIsNotFound) {
  testing::TempDir dir;
  auto missing = ReadConfig(dir.path() / "config.yml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "config.yml").string() + ": No such file or directory");
}

}  // namespace
}  // namespace msup::config
