// The bounded hand-over between an instance's output and a writer that may be slow.

#include "core/instance_output.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/supervisor_process.h"

namespace msup::core {
namespace {

using std::chrono::seconds;

// A writer that blocks until released, as a stalled disk does, and records what it got.
struct SlowWriter {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> writes;
  std::vector<uint64_t> dropped;

  void Write(std::string_view text) {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return open; });
    writes.emplace_back(text);
    changed.notify_all();
  }
  void Dropped(uint64_t n) {
    std::lock_guard lock(mu);
    dropped.push_back(n);
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

TEST(Outlet, AStalledWriterNeverHoldsTheReaderAndDropsAreCountedThenNoted) {
  boost::asio::thread_pool thread(1);
  SlowWriter writer;
  Outlet outlet(
      thread.get_executor(), 100, [&](std::string_view t) { writer.Write(t); },
      [&](uint64_t n) { writer.Dropped(n); });
  auto owner = std::make_shared<int>(0);

  // The first batch goes to the writer, which stalls; the next ones wait, up to 100 bytes.
  outlet.Add("first\n", 1, owner);
  ASSERT_TRUE(testing::WaitUntil([&] { return outlet.Busy(); }, seconds(5)));
  std::string waiting(60, 'w');
  waiting.back() = '\n';
  outlet.Add(waiting, 1, owner);
  outlet.Add(waiting, 1, owner);                      // would pass 100: dropped whole
  outlet.Add("a\nb\n", 2, owner, "[Server 1] ");      // 26 bytes with prefixes: fits
  outlet.Add(std::string(20, 'x') + "\n", 1, owner);  // dropped
  EXPECT_EQ(outlet.DroppedLines(), 2u);

  writer.Open();
  ASSERT_TRUE(testing::WaitUntil([&] { return !outlet.Busy(); }, seconds(5)));
  EXPECT_EQ(writer.All(), "first\n" + waiting + "[Server 1] a\n[Server 1] b\n");
  ASSERT_EQ(writer.dropped.size(), 1u);  // told once, before the next write
  EXPECT_EQ(writer.dropped[0], 2u);

  // A batch handed over whole is written as it was, and leaves the caller's string empty.
  std::string batch = "taken\n";
  outlet.Take(batch, 1, owner);
  EXPECT_TRUE(batch.empty());
  ASSERT_TRUE(testing::WaitUntil([&] { return !outlet.Busy(); }, seconds(5)));
  EXPECT_TRUE(writer.All().ends_with("taken\n"));
  thread.join();
}

}  // namespace
}  // namespace msup::core
