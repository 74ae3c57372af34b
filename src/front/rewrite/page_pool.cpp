#include "front/rewrite/page_pool.h"

#include <algorithm>

#include "platform/this_process.h"

namespace msup::front {

PagePool::PagePool(PagePoolLimits limits) : limits_(limits) {
  const unsigned count = std::max(limits_.threads, 1u);
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i)
    threads_.emplace_back([this] {
      platform::PrepareThreadHeap();
      Work();
    });
}

PagePool::~PagePool() { Stop(); }

void PagePool::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    queued_bytes_ = 0;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  for (auto& job : dropped) job.run(false);
}

bool PagePool::WouldTake(size_t page_bytes) {
  std::lock_guard lock(mu_);
  return TakesLocked(page_bytes);
}

bool PagePool::TakesLocked(size_t page_bytes) const {
  return !stopping_ && queue_.size() < limits_.queued_pages &&
         queued_bytes_ + page_bytes <= limits_.queued_bytes;
}

bool PagePool::Submit(size_t page_bytes, std::function<void(bool)> job) {
  {
    std::lock_guard lock(mu_);
    if (!TakesLocked(page_bytes)) return false;
    // Saturates rather than wraps: such a page simply runs alone.
    const size_t cost = page_bytes > limits_.parse_budget / kParseBytesPerPageByte
                            ? limits_.parse_budget
                            : page_bytes * kParseBytesPerPageByte;
    queue_.push_back({page_bytes, cost, std::move(job)});
    queued_bytes_ += page_bytes;
  }
  wake_.notify_one();
  return true;
}

std::optional<PagePool::Hold> PagePool::TryHold(std::shared_ptr<PagePool> pool, size_t bytes) {
  const size_t limit = pool->limits_.held_bytes;
  size_t held = pool->held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit || held > limit - bytes) return std::nullopt;
  } while (!pool->held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return Hold(std::move(pool), bytes);
}

void PagePool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The first job in line starts when it fits the budget, or when nothing else runs.
    wake_.wait(lock, [this] {
      return stopping_ ||
             (!queue_.empty() &&
              (running_ == 0 || running_cost_ + queue_.front().cost <= limits_.parse_budget));
    });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= job.bytes;
    ++running_;
    running_cost_ += job.cost;
    lock.unlock();
    job.run(true);
    job.run = nullptr;
    lock.lock();
    --running_;
    running_cost_ -= job.cost;
    // The budget freed may let the next job start on another thread.
    wake_.notify_all();
  }
}

}  // namespace msup::front
