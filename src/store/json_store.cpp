#include "store/json_store.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/folder.h"
#include "store/paths.h"
#include "store/record_format.h"
#include "util/path.h"

namespace msup::store {
namespace {

// The store keeps its paths as UTF-8 text; they become paths only here.
using pathutil::PathFromUtf8;

constexpr const char* kServerOptionsFile = "server_options.json";

std::string ParentOf(const std::string& path) {
  const std::filesystem::path parent = PathFromUtf8(path).parent_path();
  return parent.empty() ? "." : pathutil::Utf8FromPath(parent);
}

// Creates `dir` and every missing ancestor with 0755.
Result<> MakeDirs(const std::string& dir) {
  if (auto info = platform::Stat(PathFromUtf8(dir))) {
    if (info->kind == platform::FileKind::kFolder) return Ok();
    return Error::FromCode(std::make_error_code(std::errc::not_a_directory), "mkdir " + dir);
  }
  std::string parent = ParentOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  auto made = platform::MakeFolder(PathFromUtf8(dir), 0755);
  if (!made && made.error().code() != std::errc::file_exists) return made;
  return Ok();
}

// Examines the folder that will hold `path` and creates it when it does not exist.
Result<> EnsureParent(const std::string& path) {
  std::string parent = ParentOf(path);
  auto info = platform::Stat(PathFromUtf8(parent));
  if (info) return Ok();
  if (!info.error().IsNotFound()) return info.error();
  return MakeDirs(parent);
}

Result<> WriteAll(const std::string& path, std::string_view bytes) {
  if (auto parent = EnsureParent(path); !parent) return parent;
  return platform::WriteFile(PathFromUtf8(path), bytes, 0666);
}

}  // namespace

JSONStore::JSONStore(std::string base, std::string shared)
    : base_(std::move(base)), shared_(std::move(shared)) {}

Result<std::vector<std::string>> JSONStore::listFiles(const std::string& folder) const {
  std::vector<std::string> names;
  auto listed = platform::ListFolder(PathFromUtf8(folder));
  if (!listed) {
    if (listed.error().IsNotFound()) return names;
    return listed.error();
  }
  // The listing comes sorted by name; folders are left out.
  for (auto& entry : *listed) {
    if (entry.kind == platform::FileKind::kFolder) continue;
    std::string& name = entry.name;
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
      name.resize(name.size() - 5);
    }
    names.push_back(std::move(name));
  }
  return names;
}

Result<std::string> JSONStore::readFile(const std::string& folder, const std::string& name) const {
  std::shared_lock lock(mutex_);
  return platform::ReadFile(PathFromUtf8(JoinPath({folder, name})));
}

Result<Record> JSONStore::decodeFile(const std::string& folder, const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto bytes = platform::ReadFile(PathFromUtf8(JoinPath({folder, name})));
  if (!bytes) return bytes.error();
  return DecodeRecord(*bytes);
}

Result<> JSONStore::writeFile(const std::string& folder, const std::string& name,
                              std::string_view bytes) const {
  std::unique_lock lock(mutex_);
  return WriteAll(JoinPath({folder, name}), bytes);
}

Result<> JSONStore::encodeFile(const std::string& folder, const std::string& name,
                               const Record& value) const {
  std::unique_lock lock(mutex_);
  return WriteAll(JoinPath({folder, name}), EncodeRecord(value));
}

Result<> JSONStore::deleteFile(const std::string& folder, const std::string& name) const {
  std::unique_lock lock(mutex_);
  return platform::RemoveFile(PathFromUtf8(JoinPath({folder, name})));
}

Result<JSONStore::LoadedServerOptions> JSONStore::LoadServerOptionsWithWrite() const {
  auto json = decodeFile(base_, kServerOptionsFile);
  if (!json) {
    if (!json.error().IsNotFound()) return json.error();
    LoadedServerOptions loaded{ConfigDefault(), Ok()};
    loaded.write = encodeFile(base_, kServerOptionsFile, EncodeServerOptions(loaded.options));
    return loaded;
  }
  auto options = DecodeServerOptions(*json);
  if (!options) return options.error();
  return LoadedServerOptions{std::move(*options), Ok()};
}

Result<GlobalServerConfig> JSONStore::LoadServerOptions() const {
  auto loaded = LoadServerOptionsWithWrite();
  if (!loaded) return loaded.error();
  if (!loaded->write) return loaded->write.error();
  return std::move(loaded->options);
}

Result<GlobalServerConfig> JSONStore::ReadServerOptions() const {
  auto json = decodeFile(base_, kServerOptionsFile);
  if (!json) return json.error();
  return DecodeServerOptions(*json);
}

Result<> JSONStore::UpsertServerOptions(const GlobalServerConfig& options) const {
  return encodeFile(base_, kServerOptionsFile, EncodeServerOptions(options));
}

Result<> JSONStore::SetMeta(std::string_view key, const Record& value) const {
  return encodeFile(base_, fmt::format("meta/{}.json", key), value);
}

Result<Record> JSONStore::GetMeta(std::string_view key) const {
  auto value = decodeFile(base_, fmt::format("meta/{}.json", key));
  if (!value && value.error().IsNotFound()) return Error::Format("rdsk: value not set");
  return value;
}

std::shared_ptr<JSONStore> NewJSONStore(std::string base, std::string shared) {
  return std::make_shared<JSONStore>(std::move(base), std::move(shared));
}

}  // namespace msup::store
