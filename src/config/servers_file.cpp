#include "config/servers_file.h"

#include "config/yaml_values.h"
#include "platform/file.h"

namespace msup::config {

Result<ServersFile> readConfig(const std::filesystem::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return text.error();
  // Only the first document counts; a stream without any (empty, or comments only) is an
  // error, like a document that is an explicit null, which holds no record at all.
  // Later documents are not even parsed.
  auto document = yaml::Document::Parse(*text);
  if (!document) return document.error();
  if (!document->exists()) return Error::Format("decode {}: EOF", path.string());
  const yaml::Node& root = document->root();
  if (root.IsNull()) return Error::Format("decode {}: the document is null", path.string());
  ServersFile file;
  try {
    yaml::ForEachKey(root, "", [&](const std::string& key, const yaml::Node& value) {
      if (key == "servers") file.Servers = yaml::Int(value, key);
      if (key == "max_clients_override") file.MaxClientsOverride = yaml::IntList(value, key);
      if (key == "status") {
        yaml::ForEachKey(value, key, [&](const std::string& inner, const YAML::Node& setting) {
          std::string path = yaml::Join(key, inner);
          if (inner == "allow") file.Status.Allow = yaml::TextList(setting, path);
          if (inner == "token") file.Status.Token = yaml::Text(setting, path);
        });
      }
    });
  } catch (const yaml::DecodeError& e) {
    return Error::Format("{}", e.what());
  }
  return file;
}

}  // namespace msup::config
