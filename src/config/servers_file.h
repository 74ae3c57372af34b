#pragma once
// servers.yml: how many instances to run and their client-limit overrides.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace msup::config {

// Who may read the front's status paths (YAML key status).
struct StatusSettings {
  // YAML key allow: networks ("10.0.0.0/8") that replace the loopback default; absent: loopback.
  std::optional<std::vector<std::string>> Allow;
  std::string Token;  // YAML key token: a bearer token that admits any client; empty: none
};

// servers.yml's optional `restart` section. Without it an instance that ends with an error is
// restarted at once every time, and a failed restart ends its supervision.
struct RestartSection {
  bool Backoff = false;                                          // YAML key backoff
  std::chrono::nanoseconds MaxDelay = std::chrono::seconds(60);  // YAML key max_delay
};

// servers.yml's optional `front` section: how long a browser may take and how many connections
// the front holds. An absent key keeps the front's default.
struct FrontSection {
  std::optional<std::chrono::nanoseconds> HeaderTimeout;  // YAML key header_timeout
  std::optional<std::chrono::nanoseconds> BodyTimeout;    // YAML key body_timeout
  std::optional<std::chrono::nanoseconds> IdleTimeout;    // YAML key idle_timeout
  std::optional<int64_t> MaxConnections;                  // YAML key max_connections
  std::optional<int64_t> MaxConnectionsPerAddress;        // YAML key max_connections_per_address
  // YAML key certificate_check: how often the TLS certificate and key files are looked at for a
  // change (http.tls.enabled only).
  std::chrono::nanoseconds CertificateCheck = std::chrono::seconds(60);
};

// The shortest front.certificate_check accepted.
constexpr auto kMinCertificateCheck = std::chrono::seconds(1);

// A time of day, on the machine's local clock: "05:00".
struct DailyTime {
  int Hour = 0;    // 0-23
  int Minute = 0;  // 0-59
  int Second = 0;  // 0-59
  friend bool operator==(const DailyTime&, const DailyTime&) = default;
  friend auto operator<=>(const DailyTime&, const DailyTime&) = default;
};

// "HH:MM" or "HH:MM:SS" (24 hours; the hour may have one digit: "5:00"); anything else is the
// error.
Result<DailyTime> ParseDailyTime(std::string_view text);
// "05:00", or "05:00:30" when the seconds are not 0.
std::string FormatDailyTime(DailyTime time);

// servers.yml's optional `schedule` section: restarts and game-file updates at given times of
// day, each waiting for the events in progress to end. Nothing is scheduled without it.
struct ScheduleSection {
  std::vector<DailyTime> Restart;  // YAML key restart: a time or a list of times; sorted, unique
  std::vector<DailyTime> Update;   // YAML key update: the same
  // YAML key max_wait: the longest wait for an instance's event to end (then it is restarted or
  // updated anyway, with a warning); also bounds the wait of an action's ?wait=idle.
  std::chrono::nanoseconds MaxWait = std::chrono::hours(2);
  // YAML key update_timeout: the longest SteamCMD run of an update.
  std::chrono::nanoseconds UpdateTimeout = std::chrono::minutes(30);
  // YAML key idle_poll: how often a wait polls whether the event has ended.
  std::chrono::nanoseconds IdlePoll = std::chrono::seconds(30);
};

// The shortest schedule.idle_poll accepted.
constexpr auto kMinIdlePoll = std::chrono::milliseconds(100);

// servers.yml's optional `health` section: the health monitor. Without it instances are polled
// only by start-up and the server switcher of the pages served.
struct HealthSection {
  // YAML key interval: how often each instance is polled (at least kMinHealthInterval);
  // absent: no monitor.
  std::optional<std::chrono::nanoseconds> Interval;
  // YAML key restart_after: unanswered polls in a row after which a running instance is
  // restarted as hung; 0 (absent): never. Needs Interval.
  int64_t RestartAfter = 0;
};

// The shortest health.interval accepted: below it polls would follow one another without rest.
constexpr auto kMinHealthInterval = std::chrono::milliseconds(100);

// One entry of servers.yml's optional `notify` list: a webhook and the events it receives.
struct WebhookEntry {
  std::string URL;                  // YAML key url
  std::vector<std::string> Events;  // YAML key events; absent or empty: every event
};

// A key of servers.yml that this build does not know, which the reader ignored.
struct UnknownKey {
  std::string key;    // its path: "server", "restart.backof", "notify[].colour"
  size_t line = 0;    // counted from 1
  std::string meant;  // the known key it most likely stands for; empty when none is close

  // servers.yml: unknown key "server" on line 1 ignored (did you mean "servers"?)
  std::string Warning() const;
};

// servers.yml's optional `log` section: the supervisor's log file and its instances' output.
struct LogSection {
  // YAML key file: the log file, relative to the working folder; absent: none, or
  // "multiserver.log" when running as a Windows service; empty: none.
  std::optional<std::string> File;
  uint64_t MaxSize = uint64_t{10} << 20;  // YAML key max_size: bytes, or "10MiB", "500KB"...
  int Keep = 5;                           // YAML key keep: rotated files kept
  bool Instances = false;                 // YAML key instances: capture each instance's output
};

// The record of servers.yml (named `config` in the file's documentation). Keys it does not know
// are ignored, so a file written for a newer build still works; they are listed, to be logged.
struct ServersFile {
  int64_t Servers = 0;                      // YAML key servers
  std::vector<int64_t> MaxClientsOverride;  // YAML key max_clients_override
  StatusSettings Status;                    // YAML key status
  RestartSection Restart;                   // YAML key restart
  FrontSection Front;                       // YAML key front
  std::vector<WebhookEntry> Notify;         // YAML key notify
  HealthSection Health;                     // YAML key health
  LogSection Log;                           // YAML key log
  ScheduleSection Schedule;                 // YAML key schedule
  std::vector<UnknownKey> UnknownKeys;      // in file order
};

// A size in bytes from servers.yml's text: digits, optionally followed by B, KB, MB, GB (powers
// of 1000) or KiB, MiB, GiB (powers of 1024), with or without a blank between.
Result<uint64_t> ParseByteSize(std::string_view text);

// Reads the first YAML document of `path` leniently. An open failure, a decoding failure, an
// empty file, a document that is null and a duration without its unit are errors.
Result<ServersFile> readConfig(const std::filesystem::path& path);

}  // namespace msup::config
