#pragma once
// The manager configuration, config.yml: read by the supervisor, copied and rewritten for every
// instance. Every key is read and written so that values the supervisor never looks at reach
// the instances unchanged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace msup::config {

using Duration = std::chrono::nanoseconds;

struct TLSConfig {
  bool Enabled = false;
  std::string CertPath;
  std::string KeyPath;

  bool operator==(const TLSConfig&) const = default;
};

struct HTTPConfig {
  std::string Hostname;
  std::string SessionKey;
  std::string SessionPrefix;
  std::optional<Duration> SessionMaxAge;  // absent or null: 30 days
  std::string BaseURL;                    // YAML key racedesk_base_URL
  TLSConfig TLS;
  bool CSRFProtection = false;

  bool operator==(const HTTPConfig&) const = default;
};

struct SteamConfig {
  std::string Username;
  std::string Password;
  std::string InstallPath;
  bool ForceUpdate = false;
  std::string ExecutablePath;

  bool operator==(const SteamConfig&) const = default;
};

struct StoreConfig {
  std::string Type;
  std::string Path;
  std::string SharedPath;  // YAML key shared_data_path
  Duration ScheduledEventCheckLoop{0};

  bool operator==(const StoreConfig&) const = default;
};

struct LiveMapConfig {
  int64_t IntervalMs = 0;  // YAML key refresh_interval_ms
  bool IsEnabled() const { return IntervalMs > 0; }

  bool operator==(const LiveMapConfig&) const = default;
};

struct CommandPlugin {
  std::string Executable;
  std::vector<std::string> Arguments;

  bool operator==(const CommandPlugin&) const = default;
};

struct ResultsConfig {
  bool IndexLaps = false;
  bool IndexCrashes = false;

  bool operator==(const ResultsConfig&) const = default;
};

struct ServerExtraConfig {
  std::vector<CommandPlugin> Plugins;
  bool DisablePlugins = false;
  bool AuditLogging = false;
  bool PerformanceMode = false;
  bool DisableWindowsBrowserOpen = false;  // YAML key dont_open_browser
  bool ScanContentFolderForChanges = false;
  bool EnableAdminCheck = false;
  ResultsConfig Results;
  std::vector<std::string> RunOnStart;

  bool operator==(const ServerExtraConfig&) const = default;
};

struct AccountsConfig {
  std::string AdminPasswordOverride;

  bool operator==(const AccountsConfig&) const = default;
};

struct MonitoringConfig {
  bool Enabled = false;

  bool operator==(const MonitoringConfig&) const = default;
};

struct RecaptchaKeys {
  std::string SiteKey;
  std::string SecretKey;

  bool operator==(const RecaptchaKeys&) const = default;
};

struct ChampionshipsConfig {
  RecaptchaKeys RecaptchaConfig;  // YAML key recaptcha

  bool operator==(const ChampionshipsConfig&) const = default;
};

struct LuaConfig {
  bool Enabled = false;

  bool operator==(const LuaConfig&) const = default;
};

struct Configuration {
  HTTPConfig HTTP;
  SteamConfig Steam;
  StoreConfig Store;
  LiveMapConfig LiveMap;
  ServerExtraConfig Server;
  AccountsConfig Accounts;
  MonitoringConfig Monitoring;
  ChampionshipsConfig Championships;
  LuaConfig Lua;

  bool operator==(const Configuration&) const = default;
};

// Decodes config.yml text leniently: unknown keys are ignored, missing keys stay zero, a value
// of the wrong kind fails the whole read. No repair and no defaults.
Result<Configuration> ParseConfiguration(std::string_view yaml);

// The file form: every key in table order, one YAML document.
std::string EncodeConfiguration(const Configuration& config);

// Reads the supervisor's config.yml: parse, session-key repair (written back to `path`),
// session store, admin-override warning, executable default.
Result<Configuration> ReadConfig(const std::filesystem::path& path);

}  // namespace msup::config
