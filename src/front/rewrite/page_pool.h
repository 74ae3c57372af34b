#pragma once
// The threads that parse and serialise pages, away from the event loops that serve connections,
// within a memory budget.

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace msup::front {

// What parsing, rewriting and serialising a page takes from the heap at its peak, per byte of
// the page: myhtml's tree (about 250-300 bytes per node), the page and the serialised copy. The
// highest measured on tag-dense pages (bench/README.md, "Peak memory of a large page"); a page
// of plain text costs about 1x, so the budget errs on the safe side for real pages.
inline constexpr size_t kParseBytesPerPageByte = 28;
// The heap that the pages being worked on at once may take, counted at kParseBytesPerPageByte.
inline constexpr size_t kDefaultParseBudget = size_t{256} << 20;
// Pages waiting for their turn: at most this many, holding at most this many bytes.
inline constexpr size_t kDefaultQueuedPages = 64;
inline constexpr size_t kDefaultQueuedBytes = size_t{32} << 20;
// Page text that the pages being rewritten hold in memory together, from when each is read whole
// until its rewritten form is stored: while the switcher's polls are awaited, in the queue and
// while being parsed. Bounds what open connections hold beside the parse budget.
inline constexpr size_t kDefaultHeldBytes = size_t{64} << 20;

struct PagePoolLimits {
  unsigned threads = 1;
  size_t parse_budget = kDefaultParseBudget;
  size_t queued_pages = kDefaultQueuedPages;
  size_t queued_bytes = kDefaultQueuedBytes;
  size_t held_bytes = kDefaultHeldBytes;
};

// A fixed set of threads running page jobs in the order they came. A job for a page of n bytes
// starts once a thread is free and the jobs running leave n * kParseBytesPerPageByte of the
// budget (a job starts alone whatever its cost). Safe for concurrent use.
class PagePool {
 public:
  explicit PagePool(PagePoolLimits limits = {});
  ~PagePool();
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // Lets the running jobs end and joins the threads; each job still waiting is called with
  // false on the calling thread. Later submissions are refused. Idempotent.
  void Stop();

  // Queues `job` for a page of `page_bytes` bytes, to be called with true on a pool thread.
  // False, with `job` dropped uncalled, when the queue is full or the pool stopped.
  bool Submit(size_t page_bytes, std::function<void(bool run)> job);
  // True when Submit would queue a page of `page_bytes` bytes right now (the queue may fill up
  // before a later Submit).
  bool WouldTake(size_t page_bytes);

  // A share of the held-text allowance (PagePoolLimits::held_bytes), given back when destroyed.
  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : pool_(std::move(other.pool_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (pool_) pool_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
    }

   private:
    friend class PagePool;
    Hold(std::shared_ptr<PagePool> pool, size_t bytes) : pool_(std::move(pool)), bytes_(bytes) {}
    std::shared_ptr<PagePool> pool_;
    size_t bytes_;
  };
  // Takes `bytes` of `pool`'s held-text allowance for a page about to be read into memory, or
  // nothing (taking nothing) when the pages held already leave too little of it.
  static std::optional<Hold> TryHold(std::shared_ptr<PagePool> pool, size_t bytes);

  // The page could not be queued, or the pool stopped before running it.
  struct NotRun {};
  // How a job given to Run ended: its result, not run, or the failure it threw (its text).
  template <class T>
  using Ran = std::variant<T, NotRun, Error>;

  // Awaits `work()` run on a pool thread (see Submit) and resumes the caller on its own
  // executor with how it ended. `work` owns everything it reads: the caller may be gone when it
  // runs, and the result is then dropped with the caller's executor.
  template <class T>
  boost::asio::awaitable<Ran<T>> Run(size_t page_bytes, std::function<T()> work);

 private:
  struct Job {
    size_t bytes;
    size_t cost;
    std::function<void(bool)> run;
  };
  void Work();
  bool TakesLocked(size_t page_bytes) const;  // Caller holds mu_.

  const PagePoolLimits limits_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;    // Guarded by mu_.
  size_t queued_bytes_ = 0;  // Guarded by mu_.
  size_t running_ = 0;       // Guarded by mu_.
  size_t running_cost_ = 0;  // Guarded by mu_.
  bool stopping_ = false;    // Guarded by mu_.
  std::vector<std::thread> threads_;
  std::atomic<size_t> held_{0};
};

template <class T>
boost::asio::awaitable<PagePool::Ran<T>> PagePool::Run(size_t page_bytes, std::function<T()> work) {
  namespace net = boost::asio;
  auto initiate = [this, page_bytes](auto handler, std::function<T()> work) {
    using Handler = decltype(handler);
    struct Pending {
      Handler handler;
      std::function<T()> work;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(work)});
    // The completion carries the handler itself to the caller's executor, so that the handler
    // (with the caller's frame) is never destroyed on a pool thread.
    auto complete = [](Pending& p, Ran<T> result) {
      auto executor = net::get_associated_executor(p.handler);
      net::post(executor, [handler = std::move(p.handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    };
    auto job = [pending, complete](bool run) {
      Ran<T> result = NotRun{};
      if (run) {
        try {
          result.template emplace<0>(pending->work());
        } catch (...) {
          result.template emplace<2>(Error::Format("{}", CurrentExceptionText()));
        }
      }
      pending->work = nullptr;  // what the work held goes now
      complete(*pending, std::move(result));
    };
    if (!Submit(page_bytes, job)) complete(*pending, NotRun{});
  };
  return net::async_initiate<decltype(net::use_awaitable), void(Ran<T>)>(
      std::move(initiate), net::use_awaitable, std::move(work));
}

}  // namespace msup::front
