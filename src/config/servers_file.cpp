#include "config/servers_file.h"

#include <fmt/format.h>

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

HealthSection ReadHealth(const yaml::Node& node, const std::string& path) {
  HealthSection health;
  yaml::ForEachKey(node, path, [&](const std::string& key, const yaml::Node& value) {
    const std::string at = yaml::Join(path, key);
    if (key == "interval") {
      health.Interval = yaml::OptionalDuration(value, at);
      if (health.Interval && *health.Interval < kMinHealthInterval) {
        yaml::Fail(value, at, "a duration of at least 100ms");
      }
    }
    if (key == "restart_after") {
      health.RestartAfter = yaml::Int(value, at);
      if (health.RestartAfter < 0) yaml::Fail(value, at, "a count that is not negative");
    }
  });
  if (health.RestartAfter > 0 && !health.Interval) {
    throw yaml::DecodeError(fmt::format("yaml: line {}: {}: needs health.interval", node.line + 1,
                                        yaml::Join(path, "restart_after")));
  }
  return health;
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

}  // namespace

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
      if (key == "health") file.Health = ReadHealth(value, key);
    });
  } catch (const yaml::DecodeError& e) {
    return Error::Format("{}", e.what());
  }
  return file;
}

}  // namespace msup::config
