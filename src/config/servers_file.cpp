#include "config/servers_file.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "config/yaml_values.h"
#include "platform/file.h"
#include "util/path.h"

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

}  // namespace

Result<ServersFile> readConfig(const std::filesystem::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return text.error();
  ServersFile file;
  try {
    // Only the first document counts; a stream without any (empty, or comments only) is an
    // error, like a document that is an explicit null, which holds no record at all.
    // Later documents are not even parsed.
    if (!HasDocument(*text)) return Error::Format("decode {}: EOF", pathutil::Utf8FromPath(path));
    YAML::Node root = YAML::Load(*text);
    if (root.IsNull())
      return Error::Format("decode {}: the document is null", pathutil::Utf8FromPath(path));
    yaml::ForEachKey(root, "", [&](const std::string& key, const YAML::Node& value) {
      if (key == "servers") file.Servers = yaml::Int(value, key);
      if (key == "max_clients_override") file.MaxClientsOverride = yaml::IntList(value, key);
    });
  } catch (const yaml::DecodeError& e) {
    return Error::Format("{}", e.what());
  } catch (const YAML::Exception& e) {
    return Error::Format("{}", e.what());
  }
  return file;
}

}  // namespace msup::config
