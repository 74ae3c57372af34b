#pragma once
// Questions about another process, asked by its id.

#include <filesystem>
#include <string_view>

namespace msup::platform {

// True when process `pid` runs and executes the file `program` of `folder` (an absolute path),
// as an instance runs its own copy of the instance program; on POSIX its working folder must be
// `folder` as well. False when no such process runs (it ended, or the id now names another
// program), and when it cannot be examined.
bool RunsProgramIn(int pid, const std::filesystem::path& folder, std::string_view program);

// True while process `pid` exists and has not ended (on POSIX a zombie has ended).
bool ProcessRuns(int pid);

}  // namespace msup::platform
