#pragma once
// Facts about the running process itself.

#include <string>
#include <vector>

namespace msup::platform {

// The id the system gives this process.
int CurrentProcessId();

// This process's environment as "NAME=value" entries, in the order the system keeps them (on
// Windows without the hidden entries whose name starts with "=", such as "=C:").
std::vector<std::string> CurrentEnvironment();

}  // namespace msup::platform
