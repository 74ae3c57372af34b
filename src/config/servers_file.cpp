#include "config/servers_file.h"

#include <charconv>
#include <limits>

#include "config/yaml_values.h"
#include "platform/file.h"
#include "util/path.h"

namespace msup::config {
namespace {

StatusSettings ReadStatus(const yaml::Node& node, const std::string& path) {
  StatusSettings status;
  yaml::ForEachKey(node, path, [&](const std::string& key, const yaml::Node& value) {
    const std::string at = yaml::Join(path, key);
    if (key == "allow") status.Allow = yaml::TextList(value, at);
    if (key == "token") status.Token = yaml::Text(value, at);
  });
  return status;
}

RestartSection ReadRestart(const yaml::Node& node, const std::string& path) {
  RestartSection restart;
  yaml::ForEachKey(node, path, [&](const std::string& key, const yaml::Node& value) {
    const std::string at = yaml::Join(path, key);
    if (key == "backoff") restart.Backoff = yaml::Bool(value, at);
    if (key == "max_delay") {
      restart.MaxDelay = yaml::Duration(value, at);
      if (restart.MaxDelay.count() < 0) yaml::Fail(value, at, "a duration that is not negative");
    }
  });
  return restart;
}

std::vector<WebhookEntry> ReadNotify(const yaml::Node& node, const std::string& path) {
  std::vector<WebhookEntry> hooks;
  if (node.IsNull()) return hooks;
  if (!node.IsSequence()) yaml::Fail(node, path, "a list");
  for (const yaml::Node* entry : node.items) {
    const yaml::Node& item = *entry;
    WebhookEntry hook;
    yaml::ForEachKey(item, path, [&](const std::string& key, const yaml::Node& value) {
      const std::string at = yaml::Join(path, key);
      if (key == "url") hook.URL = yaml::Text(value, at);
      if (key == "events") hook.Events = yaml::TextList(value, at);
    });
    hooks.push_back(std::move(hook));
  }
  return hooks;
}

// The smallest log.max_size: below it a file would rotate at nearly every line.
constexpr uint64_t kMinLogSize = 1024;
constexpr int64_t kMaxLogKeep = 1000;

LogSection ReadLog(const yaml::Node& node, const std::string& path) {
  LogSection log;
  yaml::ForEachKey(node, path, [&](const std::string& key, const yaml::Node& value) {
    const std::string at = yaml::Join(path, key);
    if (key == "file") log.File = yaml::Text(value, at);
    if (key == "instances") log.Instances = yaml::Bool(value, at);
    if (key == "keep") {
      const int64_t keep = yaml::Int(value, at);
      if (keep < 0 || keep > kMaxLogKeep) yaml::Fail(value, at, "a count from 0 to 1000");
      log.Keep = static_cast<int>(keep);
    }
    if (key == "max_size") {
      if (value.IsNull() || !value.IsScalar()) yaml::Fail(value, at, "a size");
      auto size = ParseByteSize(value.text);
      if (!size || *size < kMinLogSize) yaml::Fail(value, at, "a size of at least 1KiB");
      log.MaxSize = *size;
    }
  });
  return log;
}

}  // namespace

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
    yaml::ForEachKey(root, "", [&](const std::string& key, const yaml::Node& value) {
      if (key == "servers") file.Servers = yaml::Int(value, key);
      if (key == "max_clients_override") file.MaxClientsOverride = yaml::IntList(value, key);
      if (key == "status") file.Status = ReadStatus(value, key);
      if (key == "restart") file.Restart = ReadRestart(value, key);
      if (key == "notify") file.Notify = ReadNotify(value, key);
      if (key == "log") file.Log = ReadLog(value, key);
    });
  } catch (const yaml::DecodeError& e) {
    return Error::Format("{}", e.what());
  }
  return file;
}

}  // namespace msup::config
