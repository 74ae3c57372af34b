#include "app/log_file.h"

#include <memory>

#include "logs/rotating_file.h"
#include "util/log.h"
#include "util/path.h"

namespace msup::app {

void UseLogFile(const config::LogSection& log, bool service) {
  std::string name = log.File.value_or(service ? kServiceLogFile : "");
  if (name.empty()) {
    log::SetCopy(nullptr);
    return;
  }
  auto file = std::make_shared<logs::RotatingFile>(
      pathutil::PathFromUtf8(name), logs::Rotation{log.MaxSize, log.Keep},
      [name](std::string_view what, const Error& error) {
        // Standard error only: the file is what fails.
        log::WriteToStandardErrorOnly(log::Level::kError, what,
                                      {{"file", name}, {"error", error.message()}});
      });
  log::SetCopy([file](std::string_view line) { file->Append(line); });
}

}  // namespace msup::app
