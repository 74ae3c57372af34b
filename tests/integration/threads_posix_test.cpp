// The supervisor's threads, counted in /proc: whatever the cores it may use, the thread plan of
// app/threads.h bounds them, also with every part that brings a thread of its own turned on.

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <string>

#include "support/supervisor_process.h"

namespace msup::testing {
namespace {

// The cores `pid` may run on.
unsigned CoresOf(int pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(pid, sizeof(set), &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

size_t ThreadsOf(int pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

// Two instances with their output captured and the health monitor on: at most the cores and
// four (one core: seven), where the process once ran three threads per core.
TEST(Threads, StayWithinTheCoresAndFour) {
  WorkFolder folder({.servers = 2,
                     .servers_yml = "servers: 2\nlog:\n  instances: true\nhealth:\n"
                                    "  interval: 200ms\n"});
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  ASSERT_TRUE(supervisor.WaitForLog("Monitoring the instances' health", std::chrono::seconds(5)));
  const unsigned cores = CoresOf(supervisor.Pid());
  ASSERT_GT(cores, 0u);
  const size_t bound = cores >= 2 ? cores + 4 : 7;
  EXPECT_LE(ThreadsOf(supervisor.Pid()), bound) << cores << " cores";
}

}  // namespace
}  // namespace msup::testing
