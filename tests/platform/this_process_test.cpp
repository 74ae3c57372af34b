// What the process learns about itself: its id and its environment, and changes to the
// environment.

#include "platform/this_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/supervisor_process.h"
#include "support/temp_dir.h"

namespace msup::platform {
namespace {

// The id a program gives itself is the one its parent knows it by: the stand-in, started in an
// empty folder, writes its own id to starts.log before it gives up for want of config.yml.
TEST(ThisProcess, IdIsTheOneTheParentSees) {
  testing::TempDir dir;
  boost::asio::io_context ioc;
  SpawnOptions options;
  options.program = testing::StandinBinary().string();
  options.working_dir = dir.path();
  options.output_file = dir.path() / "output.txt";
  auto process = Process::Spawn(ioc.get_executor(), options);
  ASSERT_TRUE(process) << process.error().message();
  std::optional<Result<ExitStatus>> exit;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { exit = co_await (*process)->Wait(); },
      boost::asio::detached);
  ioc.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(exit) << "still running";
  ASSERT_TRUE(*exit) << exit->error().message();
  EXPECT_EQ((*exit)->Text(), "exit status 1") << dir.Read("output.txt");
  EXPECT_EQ(dir.Read("starts.log"), std::to_string((*process)->Pid()) + "\n");
  EXPECT_GT(CurrentProcessId(), 0);
  EXPECT_NE(CurrentProcessId(), (*process)->Pid());
}

TEST(ThisProcess, EnvironmentHoldsEveryVariableAsNameEqualsValue) {
  ASSERT_TRUE(SetEnv("MSUP_THIS_PROCESS_TEST", "a=b c"));
  auto entries = CurrentEnvironment();
  EXPECT_STREQ(std::getenv("MSUP_THIS_PROCESS_TEST"), "a=b c");
  ASSERT_TRUE(UnsetEnv("MSUP_THIS_PROCESS_TEST"));
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "MSUP_THIS_PROCESS_TEST=a=b c"), 1);
  for (const auto& entry : entries) {
    EXPECT_NE(entry.find('=', 1), std::string::npos) << entry;
  }
  entries = CurrentEnvironment();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& entry) {
                            return entry.rfind("MSUP_THIS_PROCESS_TEST=", 0) == 0;
                          }),
            0);
  EXPECT_EQ(std::getenv("MSUP_THIS_PROCESS_TEST"), nullptr);
  EXPECT_FALSE(SetEnv("A=B", "x"));
}

}  // namespace
}  // namespace msup::platform
