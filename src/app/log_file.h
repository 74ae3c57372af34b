#pragma once
// The supervisor's own log file (servers.yml log.file), written beside standard error.

#include "config/servers_file.h"

namespace msup::app {

// The log file as a service uses when servers.yml names none.
inline constexpr const char* kServiceLogFile = "multiserver.log";

// From now on every log line also goes to the file `log` names (relative to the working
// folder), rotated as it says; as a service (`service`) to kServiceLogFile when it names none.
// An empty name, or none outside a service, stops writing a file. Replaces the file used
// before. A file that cannot be written is reported once on standard error and tried again;
// it never ends the supervisor.
void UseLogFile(const config::LogSection& log, bool service);

}  // namespace msup::app
