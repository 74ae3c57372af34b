#pragma once
// GlobalServerConfig: the server options of one instance, kept in its private store as
// server_options.json. The supervisor writes it when it seeds a new store and never interprets it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace msup::store {

// A switch stored as the number 0 or 1; only 1 means on. Other stored numbers are kept as they
// are and count as off.
struct BoolNumber {
  int64_t value = 0;
  bool IsOn() const { return value == 1; }
  // The form value "on" or "1" gives 1, anything else 0.
  static BoolNumber FromForm(std::string_view form_value);
  friend bool operator==(const BoolNumber&, const BoolNumber&) = default;
};

// 0 "Normal kick, player can rejoin", 1 "Kicked player cannot rejoin until server restart",
// 2 "Kick player and add to blocklist.json, kicked player can not rejoin unless removed from
// blocklist". Any stored number is kept.
enum class BlockListMode : int64_t {};
// 0 "3 Day", 1 "Week", 2 "List Week", 3 "List Month", 4 "List Year".
enum class CalendarDefaultView : int64_t {};
// "default", "auto", "light" or "dark".
using Theme = std::string;
// An event name such as "event_scheduled" or "driver_joined".
using DiscordNotifyEvent = std::string;
// Form labels only; they carry no data.
using FormHeading = std::string;
using FormParagraph = std::string;

struct LiveTimingsIFrame {
  std::string Link;
  friend bool operator==(const LiveTimingsIFrame&, const LiveTimingsIFrame&) = default;
};
// JSON {"LiveTimingsIFrame": null | [ {"Link": ...} | null, ... ]}.
struct LiveTimingsIFrames {
  std::optional<std::vector<std::optional<store::LiveTimingsIFrame>>> LiveTimingsIFrame;
  friend bool operator==(const LiveTimingsIFrames&, const LiveTimingsIFrames&) = default;
};

struct DiscordRoleCommand {
  std::string Command;  // without the leading "!"
  std::string RoleID;
  friend bool operator==(const DiscordRoleCommand&, const DiscordRoleCommand&) = default;
};
// JSON {"DiscordRoleCommand": null | [ {"Command": ..., "RoleID": ...} | null, ... ]}.
struct DiscordRoleCommands {
  std::optional<std::vector<std::optional<store::DiscordRoleCommand>>> DiscordRoleCommand;
  friend bool operator==(const DiscordRoleCommands&, const DiscordRoleCommands&) = default;
};

struct AssettoCorsaServerConfig {
  std::string Name;
  std::string Password;
  std::string AdminPassword;
  std::string SpectatorPassword;
  bool SpectatorIsAdmin = false;
  bool UPnP = false;
  std::string BindAddress;
  int64_t UDPPort = 0;
  int64_t TCPPort = 0;
  int64_t HTTPPort = 0;
  BoolNumber RegisterToLobby;
  int64_t UDPPluginLocalPort = 0;
  std::string UDPPluginAddress;
  int64_t ClientSendIntervalInHertz = 0;
  int64_t KickQuorum = 0;
  int64_t VotingQuorum = 0;
  int64_t VoteDuration = 0;
  BlockListMode BlacklistMode{};
  int64_t NumberOfThreads = 0;
  bool NetworkOptimisation = false;
  int64_t NetworkOptimisationGroupSize = 0;
  std::string WelcomeMessage;
  int64_t PingLimit = 0;
  int64_t PingLimitDuration = 0;
  BlockListMode PingLimitBlockListMode{};
  int64_t SendBufferSize = 0;
  int64_t ReceiveBufferSize = 0;
  int64_t SleepTime = 0;
  friend bool operator==(const AssettoCorsaServerConfig&,
                         const AssettoCorsaServerConfig&) = default;
};

struct TallyConfig {
  bool EnableTally = false;
  std::string TallyAccountID;
  std::string TallyAPIKey;
  friend bool operator==(const TallyConfig&, const TallyConfig&) = default;
};

struct ServerNameConfig {
  BoolNumber ShowRaceNameInServerLobby;
  std::string ServerNameTemplate;
  friend bool operator==(const ServerNameConfig&, const ServerNameConfig&) = default;
};

struct ThemeConfig {
  Theme ThemeType;
  std::string CustomCSS;
  std::string OGImage;
  std::string Favicon;
  BoolNumber DarkTheme;
  friend bool operator==(const ThemeConfig&, const ThemeConfig&) = default;
};

struct ContentManagerIntegrationConfig {
  BoolNumber EnableContentManagerWrapper;
  std::string LoadingImageURL;
  bool RenderContentManagerWrapperMessageAsBBCode = false;
  BoolNumber ShowContentManagerJoinLink;
  std::string ContentManagerIPOverride;
  BoolNumber ContentManagerWrapperContentRequiresPassword;
  bool EnableExtraCustomShadersPatchOptions = false;
  bool UseGeoIPLocationData = false;
  int64_t ContentManagerWrapperPort = 0;
  friend bool operator==(const ContentManagerIntegrationConfig&,
                         const ContentManagerIntegrationConfig&) = default;
};

struct LiveTimingsConfig {
  bool CalculateSectorMarkings = false;
  bool LiveTimingsHideStoredTimes = false;
  int64_t NumStoredTimesPerPage = 0;
  BoolNumber HideCollisionPopups;
  bool BlockCrossOriginLiveTimingsRequests = false;
  std::string ChatFilter;
  LiveTimingsIFrames IFrames;
  friend bool operator==(const LiveTimingsConfig&, const LiveTimingsConfig&) = default;
};

struct ResultsServerConfig {
  BoolNumber UseShortenedDriverNames;
  BoolNumber FallBackResultsSorting;
  bool GenerateGUIDFromName = false;
  BoolNumber UseMPH;
  friend bool operator==(const ResultsServerConfig&, const ResultsServerConfig&) = default;
};

struct MiscellaneousConfig {
  BoolNumber PreventWebCrawlers;
  BoolNumber RestartEventOnRacedeskLaunch;
  bool LogACServerOutputToFile = false;
  int64_t NumberOfACServerLogsToKeep = 0;
  std::string CustomAnalyticsTrackingCode;
  store::CalendarDefaultView CalendarDefaultView{};
  bool ShowWikiGuideLinks = false;
  std::string OpenWeatherMapAPIKey;
  friend bool operator==(const MiscellaneousConfig&, const MiscellaneousConfig&) = default;
};

struct DiscordIntegrationConfig {
  bool DiscordEnabled = false;
  std::string DiscordBotToken;  // JSON key DiscordAPIToken
  std::string DiscordChannelID;
  std::string DiscordRoleID;
  std::optional<std::vector<DiscordNotifyEvent>> DiscordNotifyOn;  // null when never set
  std::optional<std::vector<DiscordNotifyEvent>> DiscordAlertOn;
  int64_t NotificationReminderTimer = 0;
  std::string NotificationReminderTimers;
  FormHeading DiscordRoleCommandsHeading;
  store::DiscordRoleCommands DiscordRoleCommands;
  std::string DiscordRoleCommand;
  BoolNumber ShowPasswordInNotifications;
  BoolNumber NotifyWhenScheduled;
  friend bool operator==(const DiscordIntegrationConfig&,
                         const DiscordIntegrationConfig&) = default;
};

struct ExperimentalConfig {
  FormParagraph WarningParagraph;
  bool AddRandomnessToRaceStart = false;
  bool ResetEventWhenEmpty = false;
  friend bool operator==(const ExperimentalConfig&, const ExperimentalConfig&) = default;
};

// The ten sections are base classes, so their fields read as fields of the record itself
// (options.Name, options.ChatFilter), just as the JSON form flattens them.
struct GlobalServerConfig : AssettoCorsaServerConfig,
                            TallyConfig,
                            ServerNameConfig,
                            ThemeConfig,
                            ContentManagerIntegrationConfig,
                            LiveTimingsConfig,
                            ResultsServerConfig,
                            MiscellaneousConfig,
                            DiscordIntegrationConfig,
                            ExperimentalConfig {
  std::string ContentManagerWelcomeMessage;
  std::string ServerJoinMessage;
  std::string DiscordNotificationTitle;
  std::string DiscordNotificationMessage;
  std::string DiscordNotificationImage;
  std::string DiscordDriverJoinedMessage;
  std::string ForbiddenDriverNames;
  std::string ServerID;  // kept in the store's metadata by the instance program, never in JSON
  bool ShowEventDetailsPopup = false;
  friend bool operator==(const GlobalServerConfig&, const GlobalServerConfig&) = default;
};

// The JSON form: one flat object, every key always present, sections first in field order.
nlohmann::ordered_json EncodeServerOptions(const GlobalServerConfig& options);

// Reads the JSON form leniently: keys match ignoring letter case, unknown keys are ignored,
// missing keys and null values leave zero values (no defaults). A value of the wrong kind fails.
Result<GlobalServerConfig> DecodeServerOptions(const nlohmann::ordered_json& json);

// The default server options of a new instance. Each call returns a fresh record.
GlobalServerConfig ConfigDefault();

}  // namespace msup::store
