#include "control.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/file.h"
#include "platform/this_process.h"

namespace msup::standin {
namespace {

using nlohmann::json;

// Files the stand-in makes are readable and writable by everyone, less the umask.
constexpr platform::FileMode kFileMode = 0666;

// Reads an optional member of `object` into `out`; a member of another type is an error.
Result<> ReadBool(const json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Error::Format("standin.json: {} must be a boolean", key);
  out = it->get<bool>();
  return Ok();
}

Result<> ReadInt(const json& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Error::Format("standin.json: {} must be an integer", key);
  out = it->get<int64_t>();
  return Ok();
}

Result<EventState> DecodeEvent(const json& object) {
  if (!object.is_object()) return Error::Format("standin.json: event must be an object");
  EventState event;
  for (auto [key, out] :
       {std::pair{"in_progress", &event.in_progress},
        std::pair{"championship", &event.championship},
        std::pair{"race_weekend", &event.race_weekend}, std::pair{"practice", &event.practice}}) {
    if (auto r = ReadBool(object, key, *out); !r) return r.error();
  }
  if (auto r = ReadInt(object, "drivers", event.drivers); !r) return r.error();
  return event;
}

Result<ControlFile> DecodeControl(const json& root) {
  if (!root.is_object()) return Error::Format("standin.json: not a JSON object");
  ControlFile control;
  if (auto it = root.find("exit_after_ms"); it != root.end() && !it->is_null()) {
    int64_t after = 0;
    if (auto r = ReadInt(root, "exit_after_ms", after); !r) return r.error();
    control.exit_after_ms = after;
  }
  int64_t status = 0;
  if (auto r = ReadInt(root, "exit_status", status); !r) return r.error();
  control.exit_status = static_cast<int>(status);
  if (auto r = ReadBool(root, "health_ok", control.health_ok); !r) return r.error();
  if (auto r = ReadBool(root, "crash_on_restart", control.crash_on_restart); !r) return r.error();
  if (auto r = ReadInt(root, "health_ok_after_ms", control.health_ok_after_ms); !r) {
    return r.error();
  }
  if (auto r = ReadInt(root, "listen_delay_ms", control.listen_delay_ms); !r) return r.error();
  if (auto r = ReadInt(root, "stop_delay_ms", control.stop_delay_ms); !r) return r.error();
  if (auto r = ReadInt(root, "interrupt_exit_status", control.interrupt_exit_status); !r) {
    return r.error();
  }
  for (auto [key, out] : {std::pair{"hang_after_ms", &control.hang_after_ms},
                          std::pair{"fault_after_ms", &control.fault_after_ms}}) {
    if (auto it = root.find(key); it != root.end() && !it->is_null()) {
      int64_t after = 0;
      if (auto r = ReadInt(root, key, after); !r) return r.error();
      *out = after;
    }
  }
  if (auto it = root.find("env_file"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) return Error::Format("standin.json: env_file must be a string");
    control.env_file = it->get<std::string>();
  }
  for (auto [key, out] :
       {std::pair{"say", &control.say}, std::pair{"say_before_exit", &control.say_before_exit}}) {
    if (auto it = root.find(key); it != root.end() && !it->is_null()) {
      if (!it->is_string()) return Error::Format("standin.json: {} must be a string", key);
      *out = it->get<std::string>();
    }
  }
  if (auto r = ReadInt(root, "long_line_bytes", control.long_line_bytes); !r) return r.error();
  if (auto r = ReadInt(root, "write_mb_per_s", control.write_mb_per_s); !r) return r.error();
  if (auto it = root.find("event"); it != root.end() && !it->is_null()) {
    auto event = DecodeEvent(*it);
    if (!event) return event.error();
    control.event = *event;
  }
  return control;
}

}  // namespace

Result<ControlFile> ReadControlFile(const std::filesystem::path& file) {
  auto content = platform::ReadFile(file);
  if (!content) {
    if (content.error().IsNotFound()) return ControlFile{};
    return content.error();
  }
  json root = json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return Error::Format("standin.json: not valid JSON");
  return DecodeControl(root);
}

std::optional<EventState> ReadEventFile(const std::filesystem::path& file) {
  auto content = platform::ReadFile(file);
  if (!content) return std::nullopt;
  json root = json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::nullopt;
  auto event = DecodeEvent(root);
  if (!event) return std::nullopt;
  return *event;
}

Result<> AppendPidLine(const std::filesystem::path& file) {
  // One write of the whole line at the end of the file, so concurrent starts never interleave.
  auto appending = platform::File::OpenForAppending(file, kFileMode);
  if (!appending) return appending.error();
  return appending->Write(std::to_string(platform::CurrentProcessId()) + "\n");
}

Result<> WriteEnvironment(const std::filesystem::path& file) {
  std::vector<std::string> entries = platform::CurrentEnvironment();
  std::sort(entries.begin(), entries.end());
  std::string content;
  for (const auto& entry : entries) {
    content += entry;
    content += '\n';
  }
  return platform::WriteFile(file, content, kFileMode);
}

Result<std::string> LoadOrMakeServerId(const std::filesystem::path& file) {
  auto content = platform::ReadFile(file);
  if (!content && !content.error().IsNotFound()) return content.error();
  if (content) {
    std::string id = *content;
    id.erase(std::remove_if(id.begin(), id.end(), [](unsigned char c) { return std::isspace(c); }),
             id.end());
    if (!id.empty()) return id;
  }
  std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  if (auto written = platform::WriteFile(file, id + "\n", kFileMode); !written) {
    return written.error();
  }
  return id;
}

}  // namespace msup::standin
