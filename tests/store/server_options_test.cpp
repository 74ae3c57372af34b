/*
 * Pins the JSON form of the server options: the default values, the exact bytes of a newly written
 * server_options.json, and how loosely a file may be written and still be read. DefaultsTable
 * holds the expected file as key and JSON text pairs, built with a string writer of its own so
 * that an encoder mistake cannot repeat itself in the expectation. One test joins the table into a
 * whole file and compares it with what JSONStore wrote; another uses just its keys, to check order
 * and completeness. Further tests pass records and literal JSON through the encoding and decoding
 * functions without touching the disk.
 */
#include "store/server_options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "store/json_store.h"
#include "store/record_format.h"
#include "support/temp_dir.h"

namespace msup::store {
namespace {

using nlohmann::ordered_json;

// An independent JSON string writer for the expected bytes: quotes, backslashes, line feeds
// and the three HTML characters are the only escapes the defaults need.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

const std::string kWelcome =
    "{{ .Track }} {{ with .TrackLayout }}({{ . }}){{ end }} - an event hosted by {{ .ServerName "
    "}}<br><br>{{ .EventDescription }}<br>{{ .ChampionshipPoints }}<br>{{ .CarDownloads "
    "}}<br>{{ .TrackDownload }}";
const std::string kTitle =
    "{{ with .EventName }}{{ . }}{{ else }}Event{{ end }} {{ .NotificationContext }}{{ if "
    ".Reminder }} - {{ .ReminderTime }} {{ end }}";
const std::string kDriverJoined =
    "{{ if $.DriverInfo }}{{ $.DriverName }}{{ if $.IsAdmin }} (admin){{ end }}{{ if $.IsVIP }} "
    "(vip){{ end }}{{ if $.IsSpectator }} (spectator){{ end }} joined the server in {{ prettify "
    "$.CarModel true }}{{ end }}";
// Adjacent literals with no comma between them join into one entry, so these 15 literals make 13
// lines. A comma added or lost here changes the message.
const std::vector<std::string> kMessageLines = {
    "Server Name: {{ .ServerName }}{{ if .Scheduled }}",
    "Scheduled Date: {{ .ScheduledDate }}{{ end }}",
    "",
    "{{ with .Password }}Password: '{{ . }}' (no quotes){{ else }}No password{{ end }}",
    "",
    "Track: {{ .Track }} {{ with .TrackLayout }}({{ . }}){{ end }}",
    "Car(s): {{ .CarList }}",
    "",
    "{{ if .Results }}",
    "{{ with .BaseURL }}[{{ $.SessionResults.Type.String }} Results]({{ . }}results/{{ "
    "$.SessionResults.SessionFile }})",
    "{{ else }}{{ range $i, $result := .SessionResults.Result }}{{ add 1 $i }}{{ ordinal (add 1 "
    "$i) }}: {{ $result.DriverName }}{{ end }}",
    "{{ end }}",
    "{{ end }}",
};
const std::string kChatFilter = "^RP<|^\\/rp>|^\\/RPADMIN|^ACP:|^PLP:";

std::string Message() {
  std::string out;
  for (size_t i = 0; i < kMessageLines.size(); ++i) {
    // The line feed goes between lines and not after the last, so 13 lines give the 12 line feeds
    // checked below.
    if (i > 0) out += '\n';
    out += kMessageLines[i];
  }
  return out;
}

// Every key in file order with its default value as JSON text.
std::vector<std::pair<std::string, std::string>> DefaultsTable() {
  // The order and the spelling of each value are both part of the file format. Flags come in two
  // forms that must not be mixed up: UPnP is false, while RegisterToLobby is the number 1. An
  // unset list is null, not [].
  return {
      {"Name", Quote("Assetto Corsa Server")},
      {"Password", "\"\""},
      {"AdminPassword", "\"\""},
      {"SpectatorPassword", "\"\""},
      {"SpectatorIsAdmin", "false"},
      {"UPnP", "false"},
      {"BindAddress", Quote("0.0.0.0")},
      {"UDPPort", "9600"},
      {"TCPPort", "9600"},
      {"HTTPPort", "8081"},
      {"RegisterToLobby", "1"},
      {"UDPPluginLocalPort", "0"},
      {"UDPPluginAddress", "\"\""},
      {"ClientSendIntervalInHertz", "18"},
      {"KickQuorum", "85"},
      {"VotingQuorum", "80"},
      {"VoteDuration", "20"},
      {"BlacklistMode", "1"},
      {"NumberOfThreads", "-1"},
      {"NetworkOptimisation", "false"},
      {"NetworkOptimisationGroupSize", "5"},
      {"WelcomeMessage", "\"\""},
      {"PingLimit", "0"},
      {"PingLimitDuration", "60"},
      {"PingLimitBlockListMode", "0"},
      {"SendBufferSize", "0"},
      {"ReceiveBufferSize", "0"},
      {"SleepTime", "1"},
      {"EnableTally", "false"},
      {"TallyAccountID", "\"\""},
      {"TallyAPIKey", "\"\""},
      {"ShowRaceNameInServerLobby", "1"},
      {"ServerNameTemplate", Quote("{{ .ServerName }} - {{ .EventName }}")},
      {"ThemeType", Quote("auto")},
      {"CustomCSS", "\"\""},
      {"OGImage", "\"\""},
      {"Favicon", "\"\""},
      {"DarkTheme", "0"},
      {"EnableContentManagerWrapper", "1"},
      {"LoadingImageURL", "\"\""},
      {"RenderContentManagerWrapperMessageAsBBCode", "true"},
      {"ShowContentManagerJoinLink", "1"},
      {"ContentManagerIPOverride", "\"\""},
      {"ContentManagerWrapperContentRequiresPassword", "0"},
      {"EnableExtraCustomShadersPatchOptions", "false"},
      {"UseGeoIPLocationData", "false"},
      {"ContentManagerWrapperPort", "0"},
      {"CalculateSectorMarkings", "true"},
      {"LiveTimingsHideStoredTimes", "false"},
      {"NumStoredTimesPerPage", "20"},
      {"HideCollisionPopups", "0"},
      {"BlockCrossOriginLiveTimingsRequests", "true"},
      {"ChatFilter", Quote(kChatFilter)},
      {"IFrames", R"({"LiveTimingsIFrame":null})"},
      {"UseShortenedDriverNames", "0"},
      {"FallBackResultsSorting", "0"},
      {"GenerateGUIDFromName", "false"},
      {"UseMPH", "0"},
      {"PreventWebCrawlers", "1"},
      {"RestartEventOnRacedeskLaunch", "1"},
      {"LogACServerOutputToFile", "true"},
      {"NumberOfACServerLogsToKeep", "20"},
      {"CustomAnalyticsTrackingCode", "\"\""},
      {"CalendarDefaultView", "0"},
      {"ShowWikiGuideLinks", "false"},
      {"OpenWeatherMapAPIKey", "\"\""},
      {"DiscordEnabled", "false"},
      {"DiscordAPIToken", "\"\""},
      {"DiscordChannelID", "\"\""},
      {"DiscordRoleID", "\"\""},
      {"DiscordNotifyOn", "null"},
      {"DiscordAlertOn", "null"},
      {"NotificationReminderTimer", "0"},
      {"NotificationReminderTimers", "\"\""},
      {"DiscordRoleCommandsHeading", "\"\""},
      {"DiscordRoleCommands", R"({"DiscordRoleCommand":null})"},
      {"DiscordRoleCommand", "\"\""},
      {"ShowPasswordInNotifications", "0"},
      {"NotifyWhenScheduled", "0"},
      {"WarningParagraph", "\"\""},
      {"AddRandomnessToRaceStart", "false"},
      {"ResetEventWhenEmpty", "false"},
      {"ContentManagerWelcomeMessage", Quote(kWelcome)},
      {"ServerJoinMessage", "\"\""},
      {"DiscordNotificationTitle", Quote(kTitle)},
      {"DiscordNotificationMessage", Quote(Message())},
      {"DiscordNotificationImage", "\"\""},
      {"DiscordDriverJoinedMessage", Quote(kDriverJoined)},
      {"ForbiddenDriverNames", "\"\""},
      {"ShowEventDetailsPopup", "true"},
  };
}

// The sizes are counted in bytes and check the templates independently of the text constants
// above, which a slip copied into both places would satisfy.
TEST(ServerOptionsDefaults, TemplatesHaveTheirDocumentedLengths) {
  GlobalServerConfig d = ConfigDefault();
  EXPECT_EQ(d.ChatFilter, kChatFilter);
  EXPECT_EQ(d.ChatFilter.size(), 34u);
  EXPECT_EQ(d.ContentManagerWelcomeMessage.size(), 200u);
  EXPECT_EQ(d.DiscordNotificationTitle.size(), 129u);
  EXPECT_EQ(d.DiscordNotificationMessage.size(), 551u);
  EXPECT_EQ(d.DiscordDriverJoinedMessage.size(), 209u);
  EXPECT_EQ(
      std::count(d.DiscordNotificationMessage.begin(), d.DiscordNotificationMessage.end(), '\n'),
      12);
}

TEST(ServerOptionsDefaults, MissingFileIsWrittenByteForByte) {
  msup::testing::TempDir dir;
  // Neither "new" nor "store.json" exists, so loading has to create both folders before it can
  // write the file. Despite its name, store.json is a folder.
  const std::string base = (dir.path() / "new" / "store.json").string();
  JSONStore store(base, base);
  auto loaded = store.LoadServerOptions();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, ConfigDefault());

  std::string expected = "{";
  bool first = true;
  for (const auto& [key, value] : DefaultsTable()) {
    if (!first) expected += ",";
    first = false;
    expected += Quote(key) + ":" + value;
  }
  // The file is one line without spaces between members, closed by a single line feed; a
  // pretty-printed file would fail the comparison.
  expected += "}\n";
  EXPECT_EQ(dir.Read("new/store.json/server_options.json"), expected);

  // Reading the file back gives the same record, the long message included.
  auto again = store.LoadServerOptions();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ConfigDefault());
  EXPECT_EQ(again->DiscordNotificationMessage.size(), 551u);
}

TEST(ServerOptionsJson, ZeroRecordWritesEveryKeyButNoHiddenOnes) {
  // ordered_json keeps members in the order they were added. The plain json type sorts its keys,
  // which would lose the file order that the loop below compares.
  ordered_json json = EncodeServerOptions(GlobalServerConfig{});
  EXPECT_EQ(json.size(), DefaultsTable().size());
  size_t i = 0;
  for (const auto& [key, value] : json.items()) {
    EXPECT_EQ(key, DefaultsTable()[i++].first);
  }
  // These lookups come after the key loop because operator[] on a non-const json adds a null
  // member for a missing key; the loop has to see the object as it was encoded.
  EXPECT_EQ(json["Name"], "");
  EXPECT_EQ(json["UDPPort"], 0);
  EXPECT_TRUE(json["DiscordNotifyOn"].is_null());
  EXPECT_TRUE(json["DiscordAlertOn"].is_null());
  EXPECT_EQ(json["IFrames"].dump(), R"({"LiveTimingsIFrame":null})");
  // DiscordBotToken is the name of the C++ member; its value is stored under DiscordAPIToken.
  // ServerID is a member too, but is not written under any key.
  for (const char* hidden : {"HelpText", "ServerID", "DiscordBotToken"}) {
    EXPECT_FALSE(json.contains(hidden)) << hidden;
  }
}

TEST(ServerOptionsJson, EveryValueFormRoundTrips) {
  GlobalServerConfig c = ConfigDefault();
  c.ServerID = "not stored";
  // Combines the HTML characters, quotes, a backslash and a two-byte UTF-8 letter, so that each
  // has to survive both escaping and reading back.
  c.ContentManagerWelcomeMessage = "a <br> & b \"quoted\" \\ \xc3\xa9";
  c.DiscordBotToken = "token";
  // A number outside 0 and 1 must come back unchanged, not be turned into a flag; it still counts
  // as off, as the last check shows.
  c.RegisterToLobby = BoolNumber{2};
  c.BlacklistMode = BlockListMode{2};
  c.CalendarDefaultView = CalendarDefaultView{4};
  c.NumberOfThreads = -1;
  c.ThemeType = "dark";
  c.DiscordNotifyOn = std::vector<std::string>{"event_start", "driver_joined"};
  // An empty list differs from an unset one: it is written as [] and must read back as a list with
  // no elements, whereas unset is null.
  c.DiscordAlertOn = std::vector<std::string>{};
  // A missing element keeps its place in the list as null, so the list still has two entries after
  // reading.
  c.IFrames.LiveTimingsIFrame =
      std::vector<std::optional<LiveTimingsIFrame>>{LiveTimingsIFrame{"https://a"}, std::nullopt};
  c.DiscordRoleCommands.DiscordRoleCommand = std::vector<std::optional<DiscordRoleCommand>>{
      std::nullopt, DiscordRoleCommand{"role", "123"}};

  std::string bytes = EncodeRecord(EncodeServerOptions(c));
  EXPECT_NE(bytes.find(R"("ContentManagerWelcomeMessage":"a \u003cbr\u003e \u0026 b)"),
            std::string::npos);
  EXPECT_NE(bytes.find(R"("DiscordAPIToken":"token")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("DiscordAlertOn":[])"), std::string::npos);
  EXPECT_NE(bytes.find(R"("IFrames":{"LiveTimingsIFrame":[{"Link":"https://a"},null]})"),
            std::string::npos);
  EXPECT_EQ(bytes.back(), '\n');

  auto json = DecodeRecord(bytes);
  ASSERT_TRUE(json);
  auto back = DecodeServerOptions(*json);
  ASSERT_TRUE(back) << back.error().message();
  GlobalServerConfig expected = c;
  // ServerID is not stored, so it comes back empty; every other member must match what was
  // encoded.
  expected.ServerID.clear();
  EXPECT_EQ(*back, expected);
  EXPECT_FALSE(back->RegisterToLobby.IsOn());
}

struct LenientCase {
  const char* name;
  const char* file;
  bool decodes;
  // Rows that leave out the trailing members expect the zero record: empty name, 0 stored times
  // and registration off.
  const char* expected_name = "";
  int64_t stored_times = 0;
  bool register_on = false;
};

// Reading starts from the zero record and not from ConfigDefault, so a file without
// NumStoredTimesPerPage yields 0 although the default is 20. Keys match in any letter case, and
// null leaves a member at zero. A value of the wrong kind fails the whole read: 1.5 is not cut
// down to 1 for a port. At the top level null is accepted but an array is not.
const LenientCase kLenientCases[] = {
    {"OtherLetterCase", R"({"name":"A","NUMSTOREDTIMESPERPAGE":30,"registertolobby":1})", true, "A",
     30, true},
    {"UnknownMembersIgnored", R"({"Name":"A","Nope":{"deep":[1,2]},"HelpText":"x"})", true, "A"},
    {"TrailingDataAfterFirstValue", "{\"Name\":\"A\"}\n{\"Name\":\"B\"} garbage", true, "A"},
    {"MissingStoredTimesIsZero", R"({"Name":"A"})", true, "A", 0},
    {"RegisterToLobbyTwoIsOff", R"({"RegisterToLobby":2})", true, "", 0, false},
    {"NullLeavesZero", R"({"Name":null,"DiscordNotifyOn":null,"IFrames":null})", true},
    {"NullTopLevelIsZeroRecord", "null", true},
    {"WrongKindFails", R"({"Name":5})", false},
    {"FractionForIntegerFails", R"({"UDPPort":1.5})", false},
    {"ArrayTopLevelFails", "[]", false},
};

class LenientReadTest : public ::testing::TestWithParam<LenientCase> {};

TEST_P(LenientReadTest, Reads) {
  const LenientCase& c = GetParam();
  auto json = DecodeRecord(c.file);
  // The rows that must fail are still valid JSON, so the parse has to succeed for each row; the
  // rejection is expected from DecodeServerOptions alone.
  ASSERT_TRUE(json) << json.error().message();
  auto options = DecodeServerOptions(*json);
  ASSERT_EQ(options.has_value(), c.decodes) << c.file;
  if (!options) return;
  EXPECT_EQ(options->Name, c.expected_name);
  EXPECT_EQ(options->NumStoredTimesPerPage, c.stored_times);
  EXPECT_EQ(options->RegisterToLobby.IsOn(), c.register_on);
  // Holds for each row that decodes, because none gives a list here; an explicit null must leave
  // it unset just as a missing key does.
  EXPECT_FALSE(options->DiscordNotifyOn.has_value());
}

// gtest finds this through the namespace of LenientCase. Without it, a failing row would be
// printed as the raw bytes of the struct.
void PrintTo(const LenientCase& c, std::ostream* os) { *os << c.name; }
// The row's name becomes the end of the test name, as in
// Files/LenientReadTest.Reads/WrongKindFails. Names must therefore be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Files, LenientReadTest, ::testing::ValuesIn(kLenientCases),
                         [](const auto& info) { return info.param.name; });

// Form input is stricter than the file: just "on" and "1" give 1, and any other text listed here
// gives 0. The form text "2" becomes 0, whereas a 2 read from the file stays 2.
TEST(ServerOptionsJson, BoolNumberFromForm) {
  for (auto [form, value] : std::vector<std::pair<const char*, int>>{
           {"on", 1}, {"1", 1}, {"", 0}, {"off", 0}, {"true", 0}, {"2", 0}}) {
    EXPECT_EQ(BoolNumber::FromForm(form).value, value) << form;
  }
}

}  // namespace
}  // namespace msup::store
