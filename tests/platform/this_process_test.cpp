// What the process learns about itself: its id and its environment.

#include "platform/this_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace msup::platform {
namespace {

TEST(ThisProcess, IdIsTheSystemsIdForThisProcess) {
  EXPECT_EQ(CurrentProcessId(), static_cast<int>(::getpid()));
}

TEST(ThisProcess, EnvironmentHoldsEveryVariableAsNameEqualsValue) {
  ASSERT_EQ(::setenv("MSUP_THIS_PROCESS_TEST", "a=b c", 1), 0);
  auto entries = CurrentEnvironment();
  ::unsetenv("MSUP_THIS_PROCESS_TEST");
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "MSUP_THIS_PROCESS_TEST=a=b c"), 1);
  for (const auto& entry : entries) {
    EXPECT_NE(entry.find('='), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace msup::platform
