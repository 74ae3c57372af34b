#include "store/json_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "store/paths.h"
#include "store/record_format.h"
#include "util/file.h"

namespace msup::store {
namespace {

constexpr const char* kServerOptionsFile = "server_options.json";

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and every missing ancestor with 0755.
Result<> MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno(ENOTDIR, "mkdir " + dir);
  }
  std::string parent = ParentOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::FromErrno(errno, "mkdir " + dir);
  }
  return Ok();
}

// Examines the folder that will hold `path` and creates it when it does not exist.
Result<> EnsureParent(const std::string& path) {
  std::string parent = ParentOf(path);
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return Error::FromErrno(errno, "stat " + parent);
  return MakeDirs(parent);
}

Result<> WriteAll(const std::string& path, std::string_view bytes) {
  if (auto parent = EnsureParent(path); !parent) return parent;
  return fileutil::WriteFile(path, bytes, 0666);
}

}  // namespace

JSONStore::JSONStore(std::string base, std::string shared)
    : base_(std::move(base)), shared_(std::move(shared)) {}

Result<std::vector<std::string>> JSONStore::listFiles(const std::string& folder) const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return names;
    return Error::FromErrno(errno, "open " + folder);
  }
  std::vector<std::string> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) entries.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end());
  for (auto& name : entries) {
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
      name.resize(name.size() - 5);
    }
    names.push_back(std::move(name));
  }
  return names;
}

Result<std::string> JSONStore::readFile(const std::string& folder, const std::string& name) const {
  std::shared_lock lock(mutex_);
  return fileutil::ReadFile(JoinPath({folder, name}));
}

Result<Record> JSONStore::decodeFile(const std::string& folder, const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto bytes = fileutil::ReadFile(JoinPath({folder, name}));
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
  std::string path = JoinPath({folder, name});
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove " + path);
  return Ok();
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
