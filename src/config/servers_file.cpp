#include "config/servers_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <string_view>

#include "config/yaml_values.h"
#include "platform/file.h"
#include "util/path.h"

namespace msup::config {
namespace {

// What a key of the table holds.
enum class Shape {
  kValue,    // one value, read by `read`
  kSection,  // a mapping whose keys have rows "<path>.<key>"; `read` resets it
  kList,     // a list of mappings whose keys have rows "<path>[].<key>"; `read` resets it,
             // `add_item` appends the record that the next item's keys fill in
};

using ReadKey = void (*)(const yaml::Node& value, const std::string& at, ServersFile& file);

// The smallest log.max_size: below it a file would rotate at nearly every line.
constexpr uint64_t kMinLogSize = 1024;
constexpr int64_t kMaxLogKeep = 1000;

std::chrono::nanoseconds PositiveDuration(const yaml::Node& value, const std::string& at) {
  auto duration = yaml::Duration(value, at);
  if (duration.count() <= 0) yaml::Fail(value, at, "a duration above zero");
  return duration;
}

int64_t PositiveCount(const yaml::Node& value, const std::string& at) {
  auto count = yaml::Int(value, at);
  if (count <= 0) yaml::Fail(value, at, "a number above zero");
  return count;
}

// A time of day, or a list of them, sorted and without repeats.
std::vector<DailyTime> DailyTimes(const yaml::Node& value, const std::string& at) {
  std::vector<const yaml::Node*> items;
  if (value.IsNull()) return {};
  if (value.IsSequence()) {
    items = value.items;
  } else {
    items.push_back(&value);
  }
  std::vector<DailyTime> times;
  for (const yaml::Node* item : items) {
    auto time = item->IsScalar() ? ParseDailyTime(item->text) : Result<DailyTime>(Error());
    if (!time) yaml::Fail(*item, at, "a time of day such as \"05:00\" (or a list of them)");
    times.push_back(*time);
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

struct Key {
  std::string_view path;
  Shape shape;
  ReadKey read;
  void (*add_item)(ServersFile& file) = nullptr;
};

// Every key of servers.yml, by its path from the top. A new key is one row here (after its
// section's row), its member in ServersFile and its line in the README's table; a mistyped key
// is then named with this row as the one meant.
const Key kKeys[] = {
    {"servers", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Servers = yaml::Int(v, at);
     }},
    {"max_clients_override", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.MaxClientsOverride = yaml::IntList(v, at);
     }},

    {"status", Shape::kSection,
     [](const yaml::Node&, const std::string&, ServersFile& f) { f.Status = {}; }},
    {"status.allow", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Status.Allow = yaml::TextList(v, at);
     }},
    {"status.token", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Status.Token = yaml::Text(v, at);
     }},

    {"restart", Shape::kSection,
     [](const yaml::Node&, const std::string&, ServersFile& f) { f.Restart = {}; }},
    {"restart.backoff", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Restart.Backoff = yaml::Bool(v, at);
     }},
    {"restart.max_delay", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Restart.MaxDelay = yaml::Duration(v, at);
       if (f.Restart.MaxDelay.count() < 0) yaml::Fail(v, at, "a duration that is not negative");
     }},

    {"front", Shape::kSection,
     [](const yaml::Node&, const std::string&, ServersFile& f) { f.Front = {}; }},
    {"front.header_timeout", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Front.HeaderTimeout = PositiveDuration(v, at);
     }},
    {"front.body_timeout", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Front.BodyTimeout = PositiveDuration(v, at);
     }},
    {"front.idle_timeout", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Front.IdleTimeout = PositiveDuration(v, at);
     }},
    {"front.max_connections", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Front.MaxConnections = PositiveCount(v, at);
     }},
    {"front.max_connections_per_address", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Front.MaxConnectionsPerAddress = PositiveCount(v, at);
     }},
    {"front.certificate_check", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Front.CertificateCheck = yaml::Duration(v, at);
       if (f.Front.CertificateCheck < kMinCertificateCheck) {
         yaml::Fail(v, at, "a duration of at least 1s");
       }
     }},

    {"health", Shape::kSection,
     [](const yaml::Node&, const std::string&, ServersFile& f) { f.Health = {}; }},
    {"health.interval", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Health.Interval.reset();
       if (v.IsNull()) return;
       f.Health.Interval = yaml::Duration(v, at);
       if (*f.Health.Interval < kMinHealthInterval) {
         yaml::Fail(v, at, "a duration of at least 100ms");
       }
     }},
    {"health.restart_after", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Health.RestartAfter = yaml::Int(v, at);
       if (f.Health.RestartAfter < 0) yaml::Fail(v, at, "a count that is not negative");
     }},

    {"log", Shape::kSection,
     [](const yaml::Node&, const std::string&, ServersFile& f) { f.Log = {}; }},
    {"log.file", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Log.File = yaml::Text(v, at);
     }},
    {"log.max_size", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       if (v.IsNull() || !v.IsScalar()) yaml::Fail(v, at, "a size");
       auto size = ParseByteSize(v.text);
       if (!size || *size < kMinLogSize) yaml::Fail(v, at, "a size of at least 1KiB");
       f.Log.MaxSize = *size;
     }},
    {"log.keep", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       const int64_t keep = yaml::Int(v, at);
       if (keep < 0 || keep > kMaxLogKeep) yaml::Fail(v, at, "a count from 0 to 1000");
       f.Log.Keep = static_cast<int>(keep);
     }},
    {"log.instances", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Log.Instances = yaml::Bool(v, at);
     }},

    {"schedule", Shape::kSection,
     [](const yaml::Node&, const std::string&, ServersFile& f) { f.Schedule = {}; }},
    {"schedule.restart", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Schedule.Restart = DailyTimes(v, at);
     }},
    {"schedule.update", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Schedule.Update = DailyTimes(v, at);
     }},
    {"schedule.max_wait", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Schedule.MaxWait = yaml::Duration(v, at);
       if (f.Schedule.MaxWait.count() < 0) yaml::Fail(v, at, "a duration that is not negative");
     }},
    {"schedule.update_timeout", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Schedule.UpdateTimeout = PositiveDuration(v, at);
     }},
    {"schedule.idle_poll", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Schedule.IdlePoll = yaml::Duration(v, at);
       if (f.Schedule.IdlePoll < kMinIdlePoll) yaml::Fail(v, at, "a duration of at least 100ms");
     }},

    {"notify", Shape::kList,
     [](const yaml::Node&, const std::string&, ServersFile& f) { f.Notify.clear(); },
     [](ServersFile& f) { f.Notify.emplace_back(); }},
    {"notify[].url", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Notify.back().URL = yaml::Text(v, at);
     }},
    {"notify[].events", Shape::kValue,
     [](const yaml::Node& v, const std::string& at, ServersFile& f) {
       f.Notify.back().Events = yaml::TextList(v, at);
     }},
};

const Key* FindKey(std::string_view path) {
  for (const Key& key : kKeys) {
    if (key.path == path) return &key;
  }
  return nullptr;
}

char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`, letter case ignored.
size_t EditDistance(std::string_view a, std::string_view b) {
  // rows[i][j]: distance between the first i bytes of a and the first j of b; three rows kept.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = Fold(a[i - 1]) == Fold(b[j - 1]) ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && Fold(a[i - 1]) == Fold(b[j - 2]) && Fold(a[i - 2]) == Fold(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

// The last part of a key's path: "max_delay" of "restart.max_delay".
std::string_view LastPart(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The known key that an unknown one at `path` (under `prefix`) most likely meant: a key of the
// same section spelt alike (letter case, a letter or two, two letters swapped), else a key of
// that very name in another section; empty when none is close.
std::string NearestKey(std::string_view prefix, std::string_view key) {
  const size_t allowed = std::clamp<size_t>(key.size() / 3, 1, 3);
  const Key* best = nullptr;
  size_t best_distance = allowed + 1;
  for (const Key& known : kKeys) {
    if (known.path.size() <= prefix.size() || known.path.substr(0, prefix.size()) != prefix) {
      continue;
    }
    std::string_view rest = known.path.substr(prefix.size());
    if (rest.find('.') != std::string_view::npos) continue;  // deeper down
    size_t distance = EditDistance(key, rest);
    if (distance < best_distance) {
      best = &known;
      best_distance = distance;
    }
  }
  if (best) return std::string(best->path);
  for (const Key& known : kKeys) {
    if (EditDistance(LastPart(known.path), key) == 0) return std::string(known.path);
  }
  return "";
}

// Reads the keys of the mapping `node`, whose rows start with `prefix` ("" at the top,
// "restart.", "notify[]."); `at` names the mapping in error messages ("notify").
void ReadMapping(const yaml::Node& node, const std::string& prefix, const std::string& at,
                 ServersFile& file) {
  if (node.IsNull()) return;
  if (!node.IsMap()) yaml::Fail(node, at, "a mapping");
  for (const auto& [key_node, value_node] : node.entries) {
    if (!key_node->IsScalar()) continue;
    const std::string& key = key_node->text;
    const yaml::Node& value = *value_node;
    const std::string path = prefix + key;
    const std::string where = yaml::Join(at, key);
    const Key* row = FindKey(path);
    if (row == nullptr) {
      file.UnknownKeys.push_back({path, key_node->line + 1, NearestKey(prefix, key)});
      continue;
    }
    row->read(value, where, file);
    if (row->shape == Shape::kSection) ReadMapping(value, path + ".", where, file);
    if (row->shape == Shape::kList) {
      if (value.IsNull()) continue;
      if (!value.IsSequence()) yaml::Fail(value, where, "a list");
      for (const yaml::Node* item : value.items) {
        row->add_item(file);
        ReadMapping(*item, path + "[].", where, file);
      }
    }
  }
}

}  // namespace

std::string UnknownKey::Warning() const {
  std::string text = fmt::format("servers.yml: unknown key \"{}\" on line {} ignored", key, line);
  if (!meant.empty()) text += fmt::format(" (did you mean \"{}\"?)", meant);
  return text;
}

Result<DailyTime> ParseDailyTime(std::string_view text) {
  auto bad = [&] { return Error::Format("invalid time of day \"{}\" (HH:MM)", text); };
  // Digits only, `size` of them (the hour: one or two), at most `max`.
  auto part = [](std::string_view digits, size_t min_size, int max, int& out) {
    if (digits.size() < min_size || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return out <= max;
  };
  DailyTime time;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || !part(text.substr(0, colon), 1, 23, time.Hour)) {
    return bad();
  }
  std::string_view rest = text.substr(colon + 1);
  const size_t second_colon = rest.find(':');
  if (!part(rest.substr(0, second_colon), 2, 59, time.Minute)) return bad();
  if (second_colon != std::string_view::npos &&
      !part(rest.substr(second_colon + 1), 2, 59, time.Second)) {
    return bad();
  }
  return time;
}

std::string FormatDailyTime(DailyTime time) {
  if (time.Second != 0) {
    return fmt::format("{:02}:{:02}:{:02}", time.Hour, time.Minute, time.Second);
  }
  return fmt::format("{:02}:{:02}", time.Hour, time.Minute);
}

Result<uint64_t> ParseByteSize(std::string_view text) {
  struct Unit {
    std::string_view name;
    uint64_t bytes;
  };
  static constexpr Unit kUnits[] = {
      {"", 1},
      {"B", 1},
      {"KB", 1000},
      {"MB", 1000 * 1000},
      {"GB", 1000000000},
      {"KiB", uint64_t{1} << 10},
      {"MiB", uint64_t{1} << 20},
      {"GiB", uint64_t{1} << 30},
  };
  uint64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end == text.data()) {
    return Error::Format("invalid size \"{}\"", text);
  }
  std::string_view unit = text.substr(static_cast<size_t>(end - text.data()));
  if (unit.starts_with(' ')) unit.remove_prefix(1);
  for (const Unit& known : kUnits) {
    if (unit != known.name) continue;
    if (count > std::numeric_limits<uint64_t>::max() / known.bytes) {
      return Error::Format("size \"{}\" is too large", text);
    }
    return count * known.bytes;
  }
  return Error::Format("invalid size \"{}\" (units: B, KB, MB, GB, KiB, MiB, GiB)", text);
}

Result<ServersFile> readConfig(const std::filesystem::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return text.error();
  // Only the first document counts; a stream without any (empty, or comments only) is an
  // error, like a document that is an explicit null, which holds no record at all.
  // Later documents are not even parsed.
  auto document = yaml::Document::Parse(*text);
  if (!document) return document.error();
  if (!document->exists()) return Error::Format("decode {}: EOF", pathutil::Utf8FromPath(path));
  const yaml::Node& root = document->root();
  if (root.IsNull())
    return Error::Format("decode {}: the document is null", pathutil::Utf8FromPath(path));
  ServersFile file;
  try {
    ReadMapping(root, "", "", file);
    if (file.Health.RestartAfter > 0 && !file.Health.Interval) {
      throw yaml::DecodeError("yaml: health.restart_after: needs health.interval");
    }
  } catch (const yaml::DecodeError& e) {
    return Error::Format("{}", e.what());
  }
  return file;
}

}  // namespace msup::config
