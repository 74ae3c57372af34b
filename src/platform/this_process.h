#pragma once
// Facts about the running process itself.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace msup::platform {

// The id the system gives this process.
int CurrentProcessId();

// The processor cores this process may run on (its affinity, which `taskset` or `start
// /affinity` narrow), at least 1: the number of event-loop threads worth running.
unsigned UsableCores();

// Gives the calling thread its own heap now, as its first allocation would later. The C library
// may open files for that (glibc reads the number of cores when it makes a heap arena): a thread
// started at start-up calls it first, so that it never takes a descriptor at a moment when
// descriptors have run out, or the one kept spare for that moment.
void PrepareThreadHeap();

// This process's environment as "NAME=value" entries, in the order the system keeps them (on
// Windows without the hidden entries whose name starts with "=", such as "=C:").
std::vector<std::string> CurrentEnvironment();

// Sets the variable `name` of this process's environment to `value`, or removes it. Child
// processes started later without an explicit environment inherit the change. The environment
// is shared by the whole process: not safe while another thread reads or changes it. Windows
// keeps no empty variables: there an empty value removes the variable.
Result<> SetEnv(std::string_view name, std::string_view value);
Result<> UnsetEnv(std::string_view name);

}  // namespace msup::platform
