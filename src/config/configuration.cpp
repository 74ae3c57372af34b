#include "config/configuration.h"

#include <yaml-cpp/yaml.h>

#include <string_view>

#include "config/duration.h"
#include "config/yaml_values.h"

namespace msup::config {

// ---- Reading ----

namespace {

using yaml::ForEachKey;
using yaml::Join;

void DecodeTLS(const YAML::Node& node, const std::string& path, TLSConfig& tls) {
  ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    std::string at = Join(path, key);
    if (key == "enabled") tls.Enabled = yaml::Bool(value, at);
    if (key == "cert_path") tls.CertPath = yaml::Text(value, at);
    if (key == "key_path") tls.KeyPath = yaml::Text(value, at);
  });
}

void DecodeHTTP(const YAML::Node& node, const std::string& path, HTTPConfig& http) {
  ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    std::string at = Join(path, key);
    if (key == "hostname") http.Hostname = yaml::Text(value, at);
    if (key == "session_key") http.SessionKey = yaml::Text(value, at);
    if (key == "session_prefix") http.SessionPrefix = yaml::Text(value, at);
    if (key == "session_max_age") http.SessionMaxAge = yaml::OptionalDuration(value, at);
    if (key == "racedesk_base_URL") http.BaseURL = yaml::Text(value, at);
    if (key == "tls") {
      http.TLS = {};
      DecodeTLS(value, at, http.TLS);
    }
    if (key == "csrf_protection") http.CSRFProtection = yaml::Bool(value, at);
  });
}

void DecodeSteam(const YAML::Node& node, const std::string& path, SteamConfig& steam) {
  ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    std::string at = Join(path, key);
    if (key == "username") steam.Username = yaml::Text(value, at);
    if (key == "password") steam.Password = yaml::Text(value, at);
    if (key == "install_path") steam.InstallPath = yaml::Text(value, at);
    if (key == "force_update") steam.ForceUpdate = yaml::Bool(value, at);
    if (key == "executable_path") steam.ExecutablePath = yaml::Text(value, at);
  });
}

void DecodeStore(const YAML::Node& node, const std::string& path, StoreConfig& store) {
  ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    std::string at = Join(path, key);
    if (key == "type") store.Type = yaml::Text(value, at);
    if (key == "path") store.Path = yaml::Text(value, at);
    if (key == "shared_data_path") store.SharedPath = yaml::Text(value, at);
    if (key == "scheduled_event_check_loop") {
      store.ScheduledEventCheckLoop = yaml::Duration(value, at);
    }
  });
}

void DecodeLiveMap(const YAML::Node& node, const std::string& path, LiveMapConfig& live_map) {
  ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    if (key == "refresh_interval_ms") live_map.IntervalMs = yaml::Int(value, Join(path, key));
  });
}

void DecodePlugin(const YAML::Node& node, const std::string& path, CommandPlugin& plugin) {
  ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    std::string at = Join(path, key);
    if (key == "executable") plugin.Executable = yaml::Text(value, at);
    if (key == "arguments") plugin.Arguments = yaml::TextList(value, at);
  });
}

void DecodeResults(const YAML::Node& node, const std::string& path, ResultsConfig& results) {
  ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    std::string at = Join(path, key);
    if (key == "index_laps") results.IndexLaps = yaml::Bool(value, at);
    if (key == "index_crashes") results.IndexCrashes = yaml::Bool(value, at);
  });
}

void DecodeServer(const YAML::Node& node, const std::string& path, ServerExtraConfig& server) {
  ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    std::string at = Join(path, key);
    if (key == "plugins") {
      server.Plugins.clear();
      if (value.IsDefined() && !value.IsNull()) {
        if (!value.IsSequence()) yaml::Fail(value, at, "a list");
        for (const auto& item : value) DecodePlugin(item, at, server.Plugins.emplace_back());
      }
    }
    if (key == "disable_plugins") server.DisablePlugins = yaml::Bool(value, at);
    if (key == "audit_logging") server.AuditLogging = yaml::Bool(value, at);
    if (key == "performance_mode") server.PerformanceMode = yaml::Bool(value, at);
    if (key == "dont_open_browser") server.DisableWindowsBrowserOpen = yaml::Bool(value, at);
    if (key == "scan_content_folder_for_changes") {
      server.ScanContentFolderForChanges = yaml::Bool(value, at);
    }
    if (key == "enable_admin_check") server.EnableAdminCheck = yaml::Bool(value, at);
    if (key == "results") {
      server.Results = {};
      DecodeResults(value, at, server.Results);
    }
    if (key == "run_on_start") server.RunOnStart = yaml::TextList(value, at);
  });
}

void DecodeEnabled(const YAML::Node& node, const std::string& path, bool& enabled) {
  ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    if (key == "enabled") enabled = yaml::Bool(value, Join(path, key));
  });
}

void DecodeChampionships(const YAML::Node& node, const std::string& path,
                         ChampionshipsConfig& championships) {
  ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    if (key != "recaptcha") return;
    std::string at = Join(path, key);
    RecaptchaKeys& keys = championships.RecaptchaConfig;
    keys = {};
    ForEachKey(value, at, [&](const std::string& inner, const YAML::Node& item) {
      if (inner == "site_key") keys.SiteKey = yaml::Text(item, Join(at, inner));
      if (inner == "secret_key") keys.SecretKey = yaml::Text(item, Join(at, inner));
    });
  });
}

}  // namespace

Result<Configuration> ParseConfiguration(std::string_view text) {
  Configuration config;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // A section given twice is read as the later one, whole.
    ForEachKey(root, "", [&](const std::string& key, const YAML::Node& value) {
      if (key == "http") DecodeHTTP(value, key, config.HTTP = {});
      if (key == "steam") DecodeSteam(value, key, config.Steam = {});
      if (key == "store") DecodeStore(value, key, config.Store = {});
      if (key == "live_map") DecodeLiveMap(value, key, config.LiveMap = {});
      if (key == "server") DecodeServer(value, key, config.Server = {});
      if (key == "accounts") {
        config.Accounts = {};
        ForEachKey(value, key, [&](const std::string& inner, const YAML::Node& item) {
          if (inner == "admin_password_override") {
            config.Accounts.AdminPasswordOverride = yaml::Text(item, Join(key, inner));
          }
        });
      }
      if (key == "monitoring") DecodeEnabled(value, key, (config.Monitoring = {}).Enabled);
      if (key == "championships") DecodeChampionships(value, key, config.Championships = {});
      if (key == "lua") DecodeEnabled(value, key, (config.Lua = {}).Enabled);
    });
  } catch (const yaml::DecodeError& e) {
    return Error::Format("{}", e.what());
  } catch (const YAML::Exception& e) {
    return Error::Format("{}", e.what());
  }
  return config;
}

// ---- Writing ----

namespace {

// Writes block-style YAML for the fixed record layout, two spaces per level.
class Writer {
 public:
  void Section(int level, std::string_view key) { Indent(level) << key << ":\n"; }
  void Text(int level, std::string_view key, const std::string& value) {
    Indent(level) << key << ": " << yaml::Scalar(value) << '\n';
  }
  void Bool(int level, std::string_view key, bool value) {
    Indent(level) << key << ": " << (value ? "true" : "false") << '\n';
  }
  void Int(int level, std::string_view key, int64_t value) {
    Indent(level) << key << ": " << std::to_string(value) << '\n';
  }
  void Duration(int level, std::string_view key, std::chrono::nanoseconds value) {
    Text(level, key, FormatDuration(value));
  }
  void Null(int level, std::string_view key) { Indent(level) << key << ": null\n"; }
  void TextList(int level, std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) {
      Indent(level) << key << ": []\n";
      return;
    }
    Section(level, key);
    for (const std::string& value : values)
      Indent(level + 1) << "- " << yaml::Scalar(value) << '\n';
  }
  void Plugins(int level, std::string_view key, const std::vector<CommandPlugin>& plugins) {
    if (plugins.empty()) {
      Indent(level) << key << ": []\n";
      return;
    }
    Section(level, key);
    for (const CommandPlugin& plugin : plugins) {
      // "- " opens the item; its keys line up two columns further in.
      Indent(level + 1) << "- executable: " << yaml::Scalar(plugin.Executable) << '\n';
      TextList(level + 2, "arguments", plugin.Arguments);
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  struct Appender {
    std::string& out;
    Appender& operator<<(std::string_view text) {
      out.append(text);
      return *this;
    }
    Appender& operator<<(char c) {
      out += c;
      return *this;
    }
  };
  Appender Indent(int level) {
    out_.append(static_cast<size_t>(level) * 2, ' ');
    return Appender{out_};
  }

  std::string out_;
};

}  // namespace

std::string EncodeConfiguration(const Configuration& config) {
  Writer w;
  const HTTPConfig& http = config.HTTP;
  w.Section(0, "http");
  w.Text(1, "hostname", http.Hostname);
  w.Text(1, "session_key", http.SessionKey);
  w.Text(1, "session_prefix", http.SessionPrefix);
  if (http.SessionMaxAge) {
    w.Duration(1, "session_max_age", *http.SessionMaxAge);
  } else {
    w.Null(1, "session_max_age");
  }
  w.Text(1, "racedesk_base_URL", http.BaseURL);
  w.Section(1, "tls");
  w.Bool(2, "enabled", http.TLS.Enabled);
  w.Text(2, "cert_path", http.TLS.CertPath);
  w.Text(2, "key_path", http.TLS.KeyPath);
  w.Bool(1, "csrf_protection", http.CSRFProtection);

  const SteamConfig& steam = config.Steam;
  w.Section(0, "steam");
  w.Text(1, "username", steam.Username);
  w.Text(1, "password", steam.Password);
  w.Text(1, "install_path", steam.InstallPath);
  w.Bool(1, "force_update", steam.ForceUpdate);
  w.Text(1, "executable_path", steam.ExecutablePath);

  const StoreConfig& store = config.Store;
  w.Section(0, "store");
  w.Text(1, "type", store.Type);
  w.Text(1, "path", store.Path);
  w.Text(1, "shared_data_path", store.SharedPath);
  w.Duration(1, "scheduled_event_check_loop", store.ScheduledEventCheckLoop);

  w.Section(0, "live_map");
  w.Int(1, "refresh_interval_ms", config.LiveMap.IntervalMs);

  const ServerExtraConfig& server = config.Server;
  w.Section(0, "server");
  w.Plugins(1, "plugins", server.Plugins);
  w.Bool(1, "disable_plugins", server.DisablePlugins);
  w.Bool(1, "audit_logging", server.AuditLogging);
  w.Bool(1, "performance_mode", server.PerformanceMode);
  w.Bool(1, "dont_open_browser", server.DisableWindowsBrowserOpen);
  w.Bool(1, "scan_content_folder_for_changes", server.ScanContentFolderForChanges);
  w.Bool(1, "enable_admin_check", server.EnableAdminCheck);
  w.Section(1, "results");
  w.Bool(2, "index_laps", server.Results.IndexLaps);
  w.Bool(2, "index_crashes", server.Results.IndexCrashes);
  w.TextList(1, "run_on_start", server.RunOnStart);

  w.Section(0, "accounts");
  w.Text(1, "admin_password_override", config.Accounts.AdminPasswordOverride);

  w.Section(0, "monitoring");
  w.Bool(1, "enabled", config.Monitoring.Enabled);

  w.Section(0, "championships");
  w.Section(1, "recaptcha");
  w.Text(2, "site_key", config.Championships.RecaptchaConfig.SiteKey);
  w.Text(2, "secret_key", config.Championships.RecaptchaConfig.SecretKey);

  w.Section(0, "lua");
  w.Bool(1, "enabled", config.Lua.Enabled);
  return w.Take();
}

}  // namespace msup::config
