/*
 * Builds the default server options as a plain record in memory. ConfigDefault starts from the
 * zero values of GlobalServerConfig and assigns the fields that differ, plus a few explicit zeros,
 * so a field without a line there is empty, 0, false or, for the Discord event lists, absent. The
 * long texts hold {{ ... }} placeholders that are stored as written; nothing here expands them.
 */
#include "store/server_options.h"

namespace msup::store {
namespace {

// A raw string, so the backslashes stay in the pattern without doubling. Each alternative has its
// own ^ anchor, so "ACP:" matches at the start of a text but not later in it.
constexpr const char* kChatFilter = R"(^RP<|^\/rp>|^\/RPADMIN|^ACP:|^PLP:)";

// Adjacent literals join with nothing between them, so a needed space or <br> has to stand inside
// the quotes.
constexpr const char* kContentManagerWelcomeMessage =
    "{{ .Track }} {{ with .TrackLayout }}({{ . }}){{ end }} - an event hosted by "
    "{{ .ServerName }}<br><br>{{ .EventDescription }}<br>{{ .ChampionshipPoints }}<br>"
    "{{ .CarDownloads }}<br>{{ .TrackDownload }}";

constexpr const char* kDiscordNotificationTitle =
    "{{ with .EventName }}{{ . }}{{ else }}Event{{ end }} {{ .NotificationContext }}"
    "{{ if .Reminder }} - {{ .ReminderTime }} {{ end }}";

constexpr const char* kDiscordDriverJoinedMessage =
    "{{ if $.DriverInfo }}{{ $.DriverName }}{{ if $.IsAdmin }} (admin){{ end }}"
    "{{ if $.IsVIP }} (vip){{ end }}{{ if $.IsSpectator }} (spectator){{ end }} "
    "joined the server in {{ prettify $.CarModel true }}{{ end }}";

// Thirteen lines joined by single line feeds, none after the last.
constexpr const char* kDiscordNotificationMessage =
    "Server Name: {{ .ServerName }}{{ if .Scheduled }}\n"
    "Scheduled Date: {{ .ScheduledDate }}{{ end }}\n"
    "\n"
    "{{ with .Password }}Password: '{{ . }}' (no quotes){{ else }}No password{{ end }}\n"
    "\n"
    "Track: {{ .Track }} {{ with .TrackLayout }}({{ . }}){{ end }}\n"
    "Car(s): {{ .CarList }}\n"
    "\n"
    "{{ if .Results }}\n"
    "{{ with .BaseURL }}[{{ $.SessionResults.Type.String }} Results]({{ . }}results/"
    "{{ $.SessionResults.SessionFile }})\n"
    "{{ else }}{{ range $i, $result := .SessionResults.Result }}{{ add 1 $i }}"
    "{{ ordinal (add 1 $i) }}: {{ $result.DriverName }}{{ end }}\n"
    "{{ end }}\n"
    "{{ end }}";

}  // namespace

GlobalServerConfig ConfigDefault() {
  GlobalServerConfig c;
  c.Name = "Assetto Corsa Server";
  c.BindAddress = "0.0.0.0";
  // UDP and TCP have separate port spaces, so the two can share a number.
  c.UDPPort = 9600;
  c.TCPPort = 9600;
  c.HTTPPort = 8081;
  // A bare 1 does not convert to BoolNumber, hence the braces.
  c.RegisterToLobby = BoolNumber{1};
  c.UDPPluginLocalPort = 0;
  c.ClientSendIntervalInHertz = 18;
  c.KickQuorum = 85;
  c.VotingQuorum = 80;
  c.VoteDuration = 20;
  c.BlacklistMode = BlockListMode{1};
  c.NumberOfThreads = -1;
  c.NetworkOptimisation = false;
  c.NetworkOptimisationGroupSize = 5;
  c.PingLimit = 0;
  c.PingLimitDuration = 60;
  c.PingLimitBlockListMode = BlockListMode{0};
  c.SendBufferSize = 0;
  c.ReceiveBufferSize = 0;
  c.SleepTime = 1;

  c.ShowRaceNameInServerLobby = BoolNumber{1};
  c.ServerNameTemplate = "{{ .ServerName }} - {{ .EventName }}";

  c.ThemeType = "auto";

  c.EnableContentManagerWrapper = BoolNumber{1};
  c.RenderContentManagerWrapperMessageAsBBCode = true;
  c.ShowContentManagerJoinLink = BoolNumber{1};

  c.CalculateSectorMarkings = true;
  c.NumStoredTimesPerPage = 20;
  c.BlockCrossOriginLiveTimingsRequests = true;
  c.ChatFilter = kChatFilter;

  c.PreventWebCrawlers = BoolNumber{1};
  c.RestartEventOnRacedeskLaunch = BoolNumber{1};
  c.LogACServerOutputToFile = true;
  c.NumberOfACServerLogsToKeep = 20;
  c.CalendarDefaultView = CalendarDefaultView{0};

  // ServerJoinMessage and DiscordNotificationImage get no default and stay empty.
  c.ContentManagerWelcomeMessage = kContentManagerWelcomeMessage;
  c.DiscordNotificationTitle = kDiscordNotificationTitle;
  c.DiscordNotificationMessage = kDiscordNotificationMessage;
  c.DiscordDriverJoinedMessage = kDiscordDriverJoinedMessage;
  c.ShowEventDetailsPopup = true;
  return c;
}

}  // namespace msup::store
