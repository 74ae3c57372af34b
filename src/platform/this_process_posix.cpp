#include <unistd.h>

#include "platform/this_process.h"

extern char** environ;

namespace msup::platform {

int CurrentProcessId() { return static_cast<int>(::getpid()); }

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace msup::platform
