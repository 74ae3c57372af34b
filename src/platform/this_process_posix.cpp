#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/this_process.h"

extern char** environ;

namespace msup::platform {

unsigned UsableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void PrepareThreadHeap() {
  // Through a volatile pointer, so that the pair is not optimised away.
  void* volatile block = ::malloc(64);
  ::free(block);
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

Result<> SetEnv(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return Error::FromErrno(errno, "setenv " + std::string(name));
  }
  return Ok();
}

Result<> UnsetEnv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) {
    return Error::FromErrno(errno, "unsetenv " + std::string(name));
  }
  return Ok();
}

}  // namespace msup::platform
