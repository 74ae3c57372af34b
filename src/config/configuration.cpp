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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The end of the run of characters from `from` on that satisfy `pred`.
template <class Pred>
size_t Span(std::string_view s, size_t from, Pred pred) {
  while (from < s.size() && pred(s[from])) ++from;
  return from;
}

// [eE][-+][0-9]+ (the sign optional when `sign_optional`) filling the rest of `s` from `i`.
bool IsExponent(std::string_view s, size_t i, bool sign_optional) {
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
  ++i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    ++i;
  } else if (!sign_optional) {
    return false;
  }
  size_t end = Span(s, i, IsDigit);
  return end > i && end == s.size();
}

// (:[0-5]?[0-9])+ from `i`; returns the position after it, or npos when there is none.
size_t Base60Tail(std::string_view s, size_t i) {
  size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t end = Span(s, i + 1, IsDigit);
    size_t n = end - (i + 1);
    if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return std::string_view::npos;
    i = end;
    ++groups;
  }
  return groups > 0 ? i : std::string_view::npos;
}

bool IsDigitOrUnderscore(char c) { return IsDigit(c) || c == '_'; }

// YAML 1.1 integers without their sign: 0b…, 0x…, 0… octal, decimal, base 60; and YAML 1.2's 0o….
bool IsInteger(std::string_view r) {
  if (r.empty()) return false;
  auto rest_all = [&](size_t from, auto pred) {
    return from < r.size() && Span(r, from, pred) == r.size();
  };
  if (r.size() >= 2 && r[0] == '0') {
    if (r[1] == 'b') return rest_all(2, [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (r[1] == 'x') return rest_all(2, [](char c) { return IsHex(c) || c == '_'; });
    if (r[1] == 'o') return rest_all(2, IsOctal);
  }
  if (r[0] == '0') return Span(r, 1, [](char c) { return IsOctal(c) || c == '_'; }) == r.size();
  if (r[0] < '1' || r[0] > '9') return false;
  size_t i = Span(r, 1, IsDigitOrUnderscore);
  if (i == r.size()) return true;
  return Base60Tail(r, i) == r.size();
}

// Floats without their sign, as YAML 1.1 (several dots allowed, base 60) and YAML 1.2 readers
// take them.
bool IsFloat(std::string_view r) {
  // ([0-9][0-9_]*)?\.[0-9._]*([eE][-+][0-9]+)?
  size_t i = r.empty() || IsDigit(r[0]) ? Span(r, 0, IsDigitOrUnderscore) : 0;
  if (i < r.size() && r[i] == '.') {
    size_t end = Span(r, i + 1, [](char c) { return IsDigit(c) || c == '.' || c == '_'; });
    if (end == r.size() || IsExponent(r, end, false)) return true;
  }
  // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  if (!r.empty() && IsDigit(r[0])) {
    size_t tail = Base60Tail(r, Span(r, 1, IsDigitOrUnderscore));
    if (tail != std::string_view::npos && tail < r.size() && r[tail] == '.' &&
        Span(r, tail + 1, IsDigitOrUnderscore) == r.size()) {
      return true;
    }
  }
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t j = 0;
  if (!r.empty() && r[0] == '.') {
    j = Span(r, 1, IsDigit);
    if (j == 1) return false;
  } else {
    j = Span(r, 0, IsDigit);
    if (j == 0) return false;
    if (j < r.size() && r[j] == '.') j = Span(r, j + 1, IsDigit);
  }
  return j == r.size() || IsExponent(r, j, true);
}

// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}, alone or followed by a time.
bool IsTimestamp(std::string_view s) {
  if (Span(s, 0, IsDigit) != 4 || s.size() < 5 || s[4] != '-') return false;
  size_t month = Span(s, 5, IsDigit);
  if (month - 5 < 1 || month - 5 > 2 || month >= s.size() || s[month] != '-') return false;
  size_t day = Span(s, month + 1, IsDigit);
  if (day - (month + 1) < 1 || day - (month + 1) > 2) return false;
  return day == s.size() || s[day] == 'T' || s[day] == 't' || s[day] == ' ' || s[day] == '\t';
}

// True when a YAML 1.1 reader (the instance program's among them) would take the plain text
// for something other than a string: null, a boolean, a number, a timestamp, merge or value.
bool ResolvesToNonString(std::string_view text) {
  static constexpr std::string_view kWords[] = {
      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",
      "no", "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",
      "ON", "off",  "Off",  "OFF",  "<<",   "=",    ".nan",  ".NaN",  ".NAN"};
  for (std::string_view word : kWords) {
    if (text == word) return true;
  }
  std::string_view r = text;
  if (!r.empty() && (r[0] == '-' || r[0] == '+')) r.remove_prefix(1);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  return IsInteger(r) || IsFloat(r) || IsTimestamp(text);
}

// The code point of the well-formed UTF-8 sequence at the start of `s` and its length in bytes;
// a byte outside such a sequence comes back alone, as length 1 and code point 0xFFFFFFFF.
struct CodePoint {
  char32_t value;
  size_t length;
};
constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

CodePoint NextCodePoint(std::string_view s) {
  auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0) return {kNotUtf8, 1};
  char32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (!continuation(i)) return {kNotUtf8, 1};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (overlong || surrogate || value > 0x10FFFF) return {kNotUtf8, 1};
  return {value, length};
}

// Code points that may not stand raw in the written file: those outside YAML's printable set
// (C0 and C1 controls, DEL, U+FFFE, U+FFFF; tab, line feed and carriage return are printable but
// are escaped all the same), the ones that YAML reads as line breaks (NEL, LS, PS) and the byte
// order mark.
bool MustEscape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

bool NeedsQuotes(const std::string& text) {
  if (text.empty() || ResolvesToNonString(text)) return true;
  constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`?:";
  char first = text.front();
  if (kIndicators.find(first) != std::string_view::npos) return true;
  if (first == '-' && (text.size() == 1 || text[1] == ' ' || text[1] == '\t')) return true;
  if (first == ' ' || first == '\t' || text.back() == ' ' || text.back() == '\t') return true;
  if (text.back() == ':') return true;
  if (text.find(": ") != std::string::npos || text.find(" #") != std::string::npos) return true;
  std::string_view rest = text;
  while (!rest.empty()) {
    CodePoint c = NextCodePoint(rest);
    if (c.value != kNotUtf8 && MustEscape(c.value)) return true;
    rest.remove_prefix(c.length);
  }
  return false;
}

std::string DoubleQuoted(const std::string& text) {
  std::string out = "\"";
  std::string_view rest = text;
  while (!rest.empty()) {
    CodePoint c = NextCodePoint(rest);
    std::string_view raw = rest.substr(0, c.length);
    rest.remove_prefix(c.length);
    switch (c.value) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (c.value != kNotUtf8 && MustEscape(c.value)) {
      out += c.value <= 0xFF ? fmt::format("\\x{:02X}", static_cast<unsigned>(c.value))
                             : fmt::format("\\u{:04X}", static_cast<unsigned>(c.value));
      continue;
    }
    out += raw;  // printable code points as they are; bytes that are not UTF-8 unchanged
  }
  out += '"';
  return out;
}

std::string Scalar(const std::string& text) {
  return NeedsQuotes(text) ? DoubleQuoted(text) : text;
}

// Writes block-style YAML for the fixed record layout, two spaces per level.
class Writer {
 public:
  void Section(int level, std::string_view key) { Indent(level) << key << ":\n"; }
  void Text(int level, std::string_view key, const std::string& value) {
    Indent(level) << key << ": " << Scalar(value) << '\n';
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
    for (const std::string& value : values) Indent(level + 1) << "- " << Scalar(value) << '\n';
  }
  void Plugins(int level, std::string_view key, const std::vector<CommandPlugin>& plugins) {
    if (plugins.empty()) {
      Indent(level) << key << ": []\n";
      return;
    }
    Section(level, key);
    for (const CommandPlugin& plugin : plugins) {
      // "- " opens the item; its keys line up two columns further in.
      Indent(level + 1) << "- executable: " << Scalar(plugin.Executable) << '\n';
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
