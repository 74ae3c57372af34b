#pragma once
// Runs a shell command (POSIX only: popen) and collects what it prints, for tests that
// cross-check with another program.

#include <cstdio>
#include <string>

namespace msup::testing {

struct CommandOutcome {
  int status = -1;     // pclose's status; -1 when the command could not be started
  std::string output;  // standard output and standard error
};

inline CommandOutcome RunCommand(const std::string& command) {
  CommandOutcome outcome;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
  outcome.status = ::pclose(pipe);
  return outcome;
}

}  // namespace msup::testing
