#pragma once
// Whole-file reads and writes for the configuration files, with the errors worded as
// "open <path>: <reason>" (and "read"/"write" for failures after opening).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace msup::config {

// The bytes of the file at `path`. The file is closed on every path.
Result<std::string> ReadFileText(const std::filesystem::path& path);

// Replaces the content of the file at `path` with `content`: created with `mode` (less the
// umask) when missing, truncated otherwise; an existing file keeps its permission bits. A failure
// after opening can leave the file truncated or partly written.
Result<> WriteFileText(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace msup::config
