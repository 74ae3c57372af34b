// The console interrupt of the supervisor itself, and the stand-in's interrupt-or-termination
// watch.

#include "platform/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>

namespace msup::platform {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// The handler runs on the executor, once, however many interrupts arrive before it runs, and
// finds the stop flag set.
TEST(WatchInterrupt, SetsTheFlagAndCallsTheHandlerOnceOnTheExecutor) {
  net::io_context ioc;
  std::atomic<bool> stopping{false};
  int calls = 0;
  bool on_executor = false;
  bool flag_seen = false;
  ConsoleEvent seen = ConsoleEvent::kClose;
  WatchInterrupt(ioc.get_executor(), stopping, [&](ConsoleEvent event) {
    ++calls;
    on_executor = ioc.get_executor().running_in_this_thread();
    flag_seen = stopping.load();
    seen = event;
  });
  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(calls, 0);
  // Returns once the watch has completed (nothing is left to run), at the latest after the bound.
  ioc.run_for(20s);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(on_executor);
  EXPECT_TRUE(flag_seen);
  EXPECT_TRUE(stopping.load());
  EXPECT_EQ(seen, ConsoleEvent::kInterrupt);
}

// Either signal is taken, and the handler runs once for both.
TEST(WatchInterruptOrTermination, CallsTheHandlerOnceForEitherSignal) {
  for (auto [first, second] : {std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(first == SIGINT ? "SIGINT first" : "SIGTERM first");
    net::io_context ioc;
    int calls = 0;
    WatchInterruptOrTermination(ioc.get_executor(), [&] { ++calls; });
    ASSERT_EQ(std::raise(first), 0);
    ASSERT_EQ(std::raise(second), 0);
    ioc.run_for(20s);
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace msup::platform
