#pragma once
// The front's own counters for the metrics path: connections, requests by status class, request
// latency and what became of the pages. Atomics only, cheap on the request path.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace msup::front {

// Upper bounds (seconds) of the request latency histogram's buckets; +Inf follows.
inline constexpr std::array<double, 12> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,   0.25,   0.5,   1,    2.5,   10};

// A copy of the counters at one moment.
struct FrontCounters {
  int64_t connections_open = 0;
  std::array<uint64_t, 5> requests_by_class{};  // 1xx .. 5xx
  // Requests per latency bucket (not cumulative); the last slot is +Inf.
  std::array<uint64_t, kLatencyBounds.size() + 1> latency_buckets{};
  double latency_sum_seconds = 0;
  uint64_t pages_rewritten = 0;
  uint64_t pages_unrewritten = 0;  // rewritable pages sent as they came
  uint64_t pages_failed = 0;       // rewritable pages answered 502: the rewriting failed
};

// One per front, shared by every event loop. Safe for concurrent use.
class FrontMetrics {
 public:
  void ConnectionOpened() { connections_open_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { connections_open_.fetch_sub(1, std::memory_order_relaxed); }
  // A request answered with `status` (100..599; others are not counted), `latency` from its
  // header's arrival to the end of sending.
  void RequestServed(int status, std::chrono::nanoseconds latency);
  void PageRewritten() { pages_rewritten_.fetch_add(1, std::memory_order_relaxed); }
  void PagePassedUnrewritten() { pages_unrewritten_.fetch_add(1, std::memory_order_relaxed); }
  void PageFailed() { pages_failed_.fetch_add(1, std::memory_order_relaxed); }

  FrontCounters Read() const;

 private:
  std::atomic<int64_t> connections_open_{0};
  std::array<std::atomic<uint64_t>, 5> requests_by_class_{};
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> latency_buckets_{};
  std::atomic<uint64_t> latency_sum_ns_{0};
  std::atomic<uint64_t> pages_rewritten_{0};
  std::atomic<uint64_t> pages_unrewritten_{0};
  std::atomic<uint64_t> pages_failed_{0};
};

}  // namespace msup::front
