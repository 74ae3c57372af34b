#include "core/pid_record.h"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "platform/file.h"
#include "platform/process_query.h"
#include "util/instance_program.h"
#include "util/log.h"
#include "util/path.h"

namespace msup::core {
namespace {

std::filesystem::path RecordPath(const std::filesystem::path& folder) {
  return folder / std::filesystem::path(kPidRecordFile);
}

}  // namespace

void WritePidRecord(const std::filesystem::path& folder, int pid) {
  auto written = platform::WriteFile(RecordPath(folder), fmt::format("{}\n", pid), 0666);
  if (!written) {
    log::Warning(
        "Could not record the instance's process id",
        {{"folder", pathutil::Utf8FromPath(folder)}, {"error", written.error().message()}});
  }
}

void RemovePidRecord(const std::filesystem::path& folder) {
  (void)platform::RemoveFile(RecordPath(folder));
}

Result<> CheckNoInstanceRunsIn(const std::filesystem::path& folder, std::string_view shown) {
  auto text = platform::ReadFile(RecordPath(folder));
  if (!text) return Ok();
  const std::string_view digits(text->data(), text->find_first_of("\r\n") == std::string::npos
                                                  ? text->size()
                                                  : text->find_first_of("\r\n"));
  int pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return Ok();
  std::error_code abs_ec;
  const auto absolute = std::filesystem::absolute(folder, abs_ec);
  if (abs_ec || !platform::RunsProgramIn(pid, absolute, kInstanceProgram)) return Ok();
  return Error::Format(
      "{} is still used by {}, process {} (started before this supervisor); end that process "
      "first",
      shown, kInstanceProgram, pid);
}

}  // namespace msup::core
