#pragma once
// Directory links: a symbolic link to an absolute target on POSIX, a junction on Windows.

#include <filesystem>

#include "util/error.h"

namespace msup::platform {

// Makes `link` a directory link to `target` (made absolute against the working directory).
// An existing entry at `link` makes the call fail. Removing `link` later leaves `target`
// untouched.
Result<> MakeDirLink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace msup::platform
