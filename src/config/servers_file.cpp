#include "config/servers_file.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "config/yaml_values.h"
#include "platform/file.h"

namespace msup::config {
namespace {

// Ignores every event; used to learn whether the stream holds a document at all.
class IgnoreEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

bool HasDocument(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  IgnoreEvents events;
  return parser.HandleNextDocument(events);
}

RestartSection ReadRestart(const YAML::Node& node, const std::string& path) {
  RestartSection restart;
  yaml::ForEachKey(node, path, [&](const std::string& key, const YAML::Node& value) {
    const std::string at = yaml::Join(path, key);
    if (key == "backoff") restart.Backoff = yaml::Bool(value, at);
    if (key == "max_delay") {
      restart.MaxDelay = yaml::Duration(value, at);
      if (restart.MaxDelay.count() < 0) yaml::Fail(value, at, "a duration that is not negative");
    }
  });
  return restart;
}

std::vector<WebhookEntry> ReadNotify(const YAML::Node& node, const std::string& path) {
  std::vector<WebhookEntry> hooks;
  if (!node.IsDefined() || node.IsNull()) return hooks;
  if (!node.IsSequence()) yaml::Fail(node, path, "a list");
  for (const auto& item : node) {
    WebhookEntry hook;
    yaml::ForEachKey(item, path, [&](const std::string& key, const YAML::Node& value) {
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
  ServersFile file;
  try {
    // Only the first document counts; a stream without any (empty, or comments only) is an
    // error, like a document that is an explicit null, which holds no record at all.
    // Later documents are not even parsed.
    if (!HasDocument(*text)) return Error::Format("decode {}: EOF", path.string());
    YAML::Node root = YAML::Load(*text);
    if (root.IsNull()) return Error::Format("decode {}: the document is null", path.string());
    yaml::ForEachKey(root, "", [&](const std::string& key, const YAML::Node& value) {
      if (key == "servers") file.Servers = yaml::Int(value, key);
      if (key == "max_clients_override") file.MaxClientsOverride = yaml::IntList(value, key);
      if (key == "restart") file.Restart = ReadRestart(value, key);
      if (key == "notify") file.Notify = ReadNotify(value, key);
    });
  } catch (const yaml::DecodeError& e) {
    return Error::Format("{}", e.what());
  } catch (const YAML::Exception& e) {
    return Error::Format("{}", e.what());
  }
  return file;
}

}  // namespace msup::config
