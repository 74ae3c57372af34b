#pragma once
// The record of the process that runs in an instance folder: written when the instance starts,
// removed when it ends, so that a later start of the supervisor can tell that an instance of an
// earlier one still runs there.

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace msup::core {

// The record's file name in the instance folder; it holds the process id in decimal.
inline constexpr std::string_view kPidRecordFile = "racedesk.pid";

// Records `pid` as the process running in `folder`. A failure is logged as a warning: the record
// only serves a later start's check.
void WritePidRecord(const std::filesystem::path& folder, int pid);

// Removes the record of `folder`, if any.
void RemovePidRecord(const std::filesystem::path& folder);

// Fails when the record of `folder` names a process that still runs the instance program there
// (platform::RunsProgramIn): "<shown> is still used by racedesk.exe, process <pid> (started
// before this supervisor); end that process first". A missing or unreadable record, or one whose
// process is gone, passes. `shown` names the folder in the error text.
Result<> CheckNoInstanceRunsIn(const std::filesystem::path& folder, std::string_view shown);

}  // namespace msup::core
