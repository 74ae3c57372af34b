#include "config/configuration.h"

#include <span>
#include <string_view>
#include <variant>

#include "config/duration.h"
#include "config/yaml_values.h"

namespace msup::config {
namespace {

// Writes block-style YAML, two spaces per level.
class Writer {
 public:
  // "key: value", the value already in its file form.
  void Entry(int level, std::string_view key, std::string_view value) {
    Indent(level);
    out_.append(key).append(": ").append(value) += '\n';
  }
  // "key:", opening a block one level further in.
  void Open(int level, std::string_view key) {
    Indent(level);
    out_.append(key) += ":\n";
  }
  // "- value", an item of a list of texts.
  void Item(int level, std::string_view value) {
    Indent(level);
    out_.append("- ").append(value) += '\n';
  }
  // The next line opens an item of a list of records: its indentation ends in "- " instead of
  // two spaces, so that the item's first key stands on the dash's line and the others line up
  // under it.
  void OpenRecordItem() { record_item_ = true; }

  std::string Take() { return std::move(out_); }

 private:
  void Indent(int level) {
    size_t columns = static_cast<size_t>(level) * 2;
    if (record_item_) {
      out_.append(columns - 2, ' ') += "- ";
      record_item_ = false;
    } else {
      out_.append(columns, ' ');
    }
  }

  std::string out_;
  bool record_item_ = false;
};

// ---- Value kinds: how each field type is read and written ----

void Read(const yaml::Node& node, std::string_view path, bool& value) {
  value = yaml::Bool(node, path);
}
void Write(Writer& w, int level, std::string_view key, bool value) {
  w.Entry(level, key, value ? "true" : "false");
}

void Read(const yaml::Node& node, std::string_view path, int64_t& value) {
  value = yaml::Int(node, path);
}
void Write(Writer& w, int level, std::string_view key, int64_t value) {
  w.Entry(level, key, std::to_string(value));
}

void Read(const yaml::Node& node, std::string_view path, std::string& value) {
  value = yaml::Text(node, path);
}
void Write(Writer& w, int level, std::string_view key, const std::string& value) {
  w.Entry(level, key, yaml::Scalar(value));
}

void Read(const yaml::Node& node, std::string_view path, Duration& value) {
  value = yaml::DurationOrNanoseconds(node, path);
}
void Write(Writer& w, int level, std::string_view key, Duration value) {
  w.Entry(level, key, yaml::Scalar(FormatDuration(value)));
}

// Absent or null reads as no value, which is written as null.
void Read(const yaml::Node& node, std::string_view path, std::optional<Duration>& value) {
  value = yaml::OptionalDurationOrNanoseconds(node, path);
}
void Write(Writer& w, int level, std::string_view key, const std::optional<Duration>& value) {
  if (value) {
    Write(w, level, key, *value);
  } else {
    w.Entry(level, key, "null");
  }
}

void Read(const yaml::Node& node, std::string_view path, std::vector<std::string>& values) {
  values = yaml::TextList(node, path);
}
void Write(Writer& w, int level, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) {
    w.Entry(level, key, "[]");
    return;
  }
  w.Open(level, key);
  for (const std::string& value : values) w.Item(level + 1, yaml::Scalar(value));
}

// ---- Tables ----

// A member that holds a record of its own (a section, or a list of records): how to read and
// write it, made by Section or RecordList below from the member and the inner record's table.
template <class Record>
struct Nested {
  void (*read)(const yaml::Node& node, const std::string& path, Record& record);
  void (*write)(Writer& w, int level, std::string_view key, const Record& record);
};

// One key of a record: its text in the file and the member that holds its value, whose type
// gives the value kind.
template <class Record>
struct Field {
  std::string_view key;
  std::variant<bool Record::*, int64_t Record::*, std::string Record::*, Duration Record::*,
               std::optional<Duration> Record::*, std::vector<std::string> Record::*,
               Nested<Record>>
      member;
};

// A record's keys, in the order they are written.
template <class Record>
using Table = std::span<const Field<Record>>;

template <class Record>
void ReadRecord(const yaml::Node& node, const std::string& path, Table<Record> table,
                Record& record);
template <class Record>
void WriteRecord(Writer& w, int level, Table<Record> table, const Record& record);

template <class Member>
struct MemberTraits;
template <class Outer, class Inner>
struct MemberTraits<Inner Outer::*> {
  using Record = Outer;
  using Value = Inner;
};

// A section: a mapping read anew, whole, each time its key appears; written as an indented block.
template <auto Member, const auto& Fields>
constexpr auto Section() {
  using Outer = typename MemberTraits<decltype(Member)>::Record;
  using Inner = typename MemberTraits<decltype(Member)>::Value;
  auto read = [](const yaml::Node& node, const std::string& path, Outer& record) {
    ReadRecord(node, path, Table<Inner>(Fields), record.*Member = Inner{});
  };
  auto write = [](Writer& w, int level, std::string_view key, const Outer& record) {
    w.Open(level, key);
    WriteRecord(w, level + 1, Table<Inner>(Fields), record.*Member);
  };
  return Nested<Outer>{read, write};
}

// A list of records; a null item is a zero record. An empty list is written as [].
template <auto Member, const auto& Fields>
constexpr auto RecordList() {
  using Outer = typename MemberTraits<decltype(Member)>::Record;
  using Inner = typename MemberTraits<decltype(Member)>::Value::value_type;
  auto read = [](const yaml::Node& node, const std::string& path, Outer& record) {
    auto& list = record.*Member;
    list.clear();
    if (node.IsNull()) return;
    if (!node.IsSequence()) yaml::Fail(node, path, "a list");
    for (const yaml::Node* item : node.items) {
      ReadRecord(*item, path, Table<Inner>(Fields), list.emplace_back());
    }
  };
  auto write = [](Writer& w, int level, std::string_view key, const Outer& record) {
    const auto& list = record.*Member;
    if (list.empty()) {
      w.Entry(level, key, "[]");
      return;
    }
    w.Open(level, key);
    for (const Inner& item : list) {
      w.OpenRecordItem();
      WriteRecord(w, level + 2, Table<Inner>(Fields), item);
    }
  };
  return Nested<Outer>{read, write};
}

const Field<TLSConfig> kTLS[] = {
    {"enabled", &TLSConfig::Enabled},
    {"cert_path", &TLSConfig::CertPath},
    {"key_path", &TLSConfig::KeyPath},
};

const Field<HTTPConfig> kHTTP[] = {
    {"hostname", &HTTPConfig::Hostname},
    {"session_key", &HTTPConfig::SessionKey},
    {"session_prefix", &HTTPConfig::SessionPrefix},
    {"session_max_age", &HTTPConfig::SessionMaxAge},
    {"racedesk_base_URL", &HTTPConfig::BaseURL},
    {"tls", Section<&HTTPConfig::TLS, kTLS>()},
    {"csrf_protection", &HTTPConfig::CSRFProtection},
};

const Field<SteamConfig> kSteam[] = {
    {"username", &SteamConfig::Username},
    {"password", &SteamConfig::Password},
    {"install_path", &SteamConfig::InstallPath},
    {"force_update", &SteamConfig::ForceUpdate},
    {"executable_path", &SteamConfig::ExecutablePath},
};

const Field<StoreConfig> kStore[] = {
    {"type", &StoreConfig::Type},
    {"path", &StoreConfig::Path},
    {"shared_data_path", &StoreConfig::SharedPath},
    {"scheduled_event_check_loop", &StoreConfig::ScheduledEventCheckLoop},
};

const Field<LiveMapConfig> kLiveMap[] = {
    {"refresh_interval_ms", &LiveMapConfig::IntervalMs},
};

const Field<CommandPlugin> kPlugin[] = {
    {"executable", &CommandPlugin::Executable},
    {"arguments", &CommandPlugin::Arguments},
};

const Field<ResultsConfig> kResults[] = {
    {"index_laps", &ResultsConfig::IndexLaps},
    {"index_crashes", &ResultsConfig::IndexCrashes},
};

const Field<ServerExtraConfig> kServer[] = {
    {"plugins", RecordList<&ServerExtraConfig::Plugins, kPlugin>()},
    {"disable_plugins", &ServerExtraConfig::DisablePlugins},
    {"audit_logging", &ServerExtraConfig::AuditLogging},
    {"performance_mode", &ServerExtraConfig::PerformanceMode},
    {"dont_open_browser", &ServerExtraConfig::DisableWindowsBrowserOpen},
    {"scan_content_folder_for_changes", &ServerExtraConfig::ScanContentFolderForChanges},
    {"enable_admin_check", &ServerExtraConfig::EnableAdminCheck},
    {"results", Section<&ServerExtraConfig::Results, kResults>()},
    {"run_on_start", &ServerExtraConfig::RunOnStart},
};

const Field<AccountsConfig> kAccounts[] = {
    {"admin_password_override", &AccountsConfig::AdminPasswordOverride},
};

const Field<MonitoringConfig> kMonitoring[] = {
    {"enabled", &MonitoringConfig::Enabled},
};

const Field<RecaptchaKeys> kRecaptcha[] = {
    {"site_key", &RecaptchaKeys::SiteKey},
    {"secret_key", &RecaptchaKeys::SecretKey},
};

const Field<ChampionshipsConfig> kChampionships[] = {
    {"recaptcha", Section<&ChampionshipsConfig::RecaptchaConfig, kRecaptcha>()},
};

const Field<LuaConfig> kLua[] = {
    {"enabled", &LuaConfig::Enabled},
};

const Field<Configuration> kConfiguration[] = {
    {"http", Section<&Configuration::HTTP, kHTTP>()},
    {"steam", Section<&Configuration::Steam, kSteam>()},
    {"store", Section<&Configuration::Store, kStore>()},
    {"live_map", Section<&Configuration::LiveMap, kLiveMap>()},
    {"server", Section<&Configuration::Server, kServer>()},
    {"accounts", Section<&Configuration::Accounts, kAccounts>()},
    {"monitoring", Section<&Configuration::Monitoring, kMonitoring>()},
    {"championships", Section<&Configuration::Championships, kChampionships>()},
    {"lua", Section<&Configuration::Lua, kLua>()},
};

// ---- The generic reader and writer ----

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14).
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// Keys match exactly, letter case included.
template <class Record>
const Field<Record>* FindField(Table<Record> table, std::string_view key) {
  for (const auto& field : table) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// Reads the mapping `node` into `record`, in file order: a key the table does not name is
// ignored, a key given twice is read twice (the later value stays).
template <class Record>
void ReadRecord(const yaml::Node& node, const std::string& path, Table<Record> table,
                Record& record) {
  yaml::ForEachKey(node, path, [&](const std::string& key, const yaml::Node& value) {
    const Field<Record>* field = FindField(table, key);
    if (field == nullptr) return;
    std::string at = yaml::Join(path, key);
    std::visit(Overloaded{[&](const Nested<Record>& nested) { nested.read(value, at, record); },
                          [&](auto member) { Read(value, at, record.*member); }},
               field->member);
  });
}

// Writes every key of the table, in table order.
template <class Record>
void WriteRecord(Writer& w, int level, Table<Record> table, const Record& record) {
  for (const auto& field : table) {
    std::visit(
        Overloaded{[&](const Nested<Record>& nested) { nested.write(w, level, field.key, record); },
                   [&](auto member) { Write(w, level, field.key, record.*member); }},
        field.member);
  }
}

}  // namespace

Result<Configuration> ParseConfiguration(std::string_view text) {
  Configuration config;
  auto document = yaml::Document::Parse(text);
  if (!document) return document.error();
  try {
    ReadRecord(document->root(), "", Table<Configuration>(kConfiguration), config);
  } catch (const yaml::DecodeError& e) {
    return Error::Format("{}", e.what());
  }
  return config;
}

std::string EncodeConfiguration(const Configuration& config) {
  Writer w;
  WriteRecord(w, 0, Table<Configuration>(kConfiguration), config);
  return w.Take();
}

}  // namespace msup::config
