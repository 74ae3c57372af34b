// The console interrupt of the supervisor itself, and the stand-in's interrupt-or-termination
// watch.

#include "platform/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <vector>

namespace msup::platform {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Runs `ioc` until `done`, at most for `bound`.
template <class Done>
void RunUntil(net::io_context& ioc, Done done, std::chrono::seconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < give_up) ioc.run_one_for(100ms);
}

// The handler runs on the executor and finds the stop flag set, for SIGINT, SIGTERM and SIGHUP
// alike, and again for each later signal (a second one ends a shutdown's wait).
TEST(WatchInterrupt, SetsTheFlagAndCallsTheHandlerOnTheExecutorForEachSignal) {
  net::io_context ioc;
  std::atomic<bool> stopping{false};
  int calls = 0;
  bool on_executor = true;
  bool flag_seen = true;
  std::vector<ConsoleEvent> seen;
  WatchInterrupt(ioc.get_executor(), stopping, [&](ConsoleEvent event) {
    ++calls;
    on_executor = on_executor && ioc.get_executor().running_in_this_thread();
    flag_seen = flag_seen && stopping.load();
    seen.push_back(event);
  });
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(calls, 0);
  RunUntil(
      ioc, [&] { return calls >= 1; }, 20s);
  EXPECT_EQ(calls, 1);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    const int before = calls;
    ASSERT_EQ(std::raise(signal), 0);
    RunUntil(
        ioc, [&] { return calls > before; }, 20s);
    EXPECT_EQ(calls, before + 1);
  }
  EXPECT_TRUE(on_executor);
  EXPECT_TRUE(flag_seen);
  EXPECT_TRUE(stopping.load());
  EXPECT_EQ(seen, std::vector<ConsoleEvent>(4, ConsoleEvent::kInterrupt));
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
