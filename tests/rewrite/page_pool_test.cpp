#include "front/rewrite/page_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/run_blocking.h"

namespace msup::front {
namespace {

using testing::RunBlocking;

constexpr auto kWait = std::chrono::seconds(60);  // generous: nothing here takes long

// Jobs that stay running until released, recording how many ran at once.
class Gate {
 public:
  std::function<void(bool)> Job(std::atomic<int>& ran) {
    return [this, &ran](bool run) {
      if (!run) return;
      const int now = ++running_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      started_.fetch_add(1);
      open_.wait();
      --running_;
      ++ran;
    };
  }
  void Open() { opened_.set_value(); }
  int Most() const { return most_.load(); }
  int Started() const { return started_.load(); }

 private:
  std::promise<void> opened_;
  std::shared_future<void> open_ = opened_.get_future().share();
  std::atomic<int> running_ = 0;
  std::atomic<int> most_ = 0;
  std::atomic<int> started_ = 0;
};

// Waits, boundedly, until `done()`.
template <class Done>
bool WaitFor(Done done) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(PagePool, PagesThatDoNotFitTheBudgetTogetherRunOneAfterTheOther) {
  // Room for one page of 1000 bytes, not two, although three threads are free.
  const size_t budget = 1500 * kParseBytesPerPageByte;
  PagePool pool({.threads = 3, .parse_budget = budget});
  Gate gate;
  std::atomic<int> ran = 0;
  ASSERT_TRUE(pool.Submit(1000, gate.Job(ran)));
  ASSERT_TRUE(pool.Submit(1000, gate.Job(ran)));
  // A small page behind them waits its turn too: the queue keeps its order.
  ASSERT_TRUE(pool.Submit(10, gate.Job(ran)));
  ASSERT_TRUE(WaitFor([&] { return gate.Started() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gate.Started(), 1);
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 3; }));
  EXPECT_LE(gate.Most(), 2);  // the small page may join the second
}

TEST(PagePool, HeldTextStaysWithinItsAllowance) {
  auto pool = std::make_shared<PagePool>(PagePoolLimits{.threads = 1, .held_bytes = 1000});
  auto first = PagePool::TryHold(pool, 600);
  ASSERT_TRUE(first);
  EXPECT_FALSE(PagePool::TryHold(pool, 401)) << "600 + 401 bytes would pass 1000";
  EXPECT_FALSE(PagePool::TryHold(pool, SIZE_MAX)) << "no wrap-around";
  {
    auto second = PagePool::TryHold(pool, 400);
    ASSERT_TRUE(second);
    auto moved = std::move(*second);  // the share moves with the hold, counted once
    EXPECT_FALSE(PagePool::TryHold(pool, 1));
  }
  EXPECT_TRUE(PagePool::TryHold(pool, 400)) << "a hold gives its share back when it ends";
}

TEST(PagePool, PageAboveTheWholeBudgetRunsAlone) {
  PagePool pool({.threads = 2, .parse_budget = 100});
  std::atomic<int> ran = 0;
  Gate gate;
  ASSERT_TRUE(pool.Submit(1000, gate.Job(ran)));
  ASSERT_TRUE(pool.Submit(1, gate.Job(ran)));
  ASSERT_TRUE(WaitFor([&] { return gate.Started() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gate.Started(), 1);
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 2; }));
  EXPECT_EQ(gate.Most(), 1);
}

TEST(PagePool, FullQueueRefusesAndStopCallsWaitingJobsWithFalse) {
  PagePool pool({.threads = 1, .queued_pages = 2, .queued_bytes = 100});
  Gate gate;
  std::atomic<int> ran = 0;
  ASSERT_TRUE(pool.Submit(10, gate.Job(ran)));
  ASSERT_TRUE(WaitFor([&] { return gate.Started() == 1; }));  // out of the queue, running
  std::atomic<int> dropped = 0;
  auto waiting = [&](bool run) { run ? ++ran : ++dropped; };
  EXPECT_FALSE(pool.Submit(101, waiting));  // more bytes than the queue holds
  EXPECT_TRUE(pool.Submit(60, waiting));
  EXPECT_FALSE(pool.Submit(50, waiting));  // 110 bytes
  EXPECT_TRUE(pool.Submit(40, waiting));
  EXPECT_FALSE(pool.Submit(0, waiting));  // two pages wait already
  std::thread stopper([&] { pool.Stop(); });
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran.load() + dropped.load(), 3);
  EXPECT_FALSE(pool.Submit(0, waiting));
}

// Run resumes the awaiting coroutine on its own executor with the result, or with nothing.
TEST(PagePool, RunGivesTheResultOnTheCallersExecutor) {
  PagePool pool({.threads = 1});
  auto caller = std::this_thread::get_id();
  std::thread::id worker;
  auto run = [&]() -> boost::asio::awaitable<PagePool::Ran<std::string>> {
    auto result = co_await pool.Run<std::string>(5, [&worker] {
      worker = std::this_thread::get_id();
      return std::string("done");
    });
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return result;
  };
  auto done = RunBlocking(run());
  ASSERT_TRUE(std::holds_alternative<std::string>(done));
  EXPECT_EQ(std::get<std::string>(done), "done");
  EXPECT_NE(worker, caller);
  pool.Stop();
  EXPECT_TRUE(std::holds_alternative<PagePool::NotRun>(RunBlocking(run())));
}

// A job that throws ends as its own outcome, with what it threw, not as a job that was not run;
// the thread that ran it goes on with the next job.
TEST(PagePool, RunGivesWhatTheJobThrew) {
  PagePool pool({.threads = 1});
  auto run = [&](bool fail) -> boost::asio::awaitable<PagePool::Ran<int>> {
    co_return co_await pool.Run<int>(5, [fail]() -> int {
      if (fail) throw std::runtime_error("walk: no such node");
      return 7;
    });
  };
  auto failed = RunBlocking(run(true));
  ASSERT_TRUE(std::holds_alternative<Error>(failed));
  EXPECT_EQ(std::get<Error>(failed).message(), "walk: no such node");
  auto next = RunBlocking(run(false));
  ASSERT_TRUE(std::holds_alternative<int>(next));
  EXPECT_EQ(std::get<int>(next), 7);
}

}  // namespace
}  // namespace msup::front
