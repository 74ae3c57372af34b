#pragma once

namespace msup {

// The instance program's file name: in the supervisor's working directory, and the copy in
// every instance directory that the supervisor starts.
inline constexpr const char* kInstanceProgram = "racedesk.exe";

}  // namespace msup
