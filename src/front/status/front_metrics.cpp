#include "front/status/front_metrics.h"

namespace msup::front {

void FrontMetrics::RequestServed(int status, std::chrono::nanoseconds latency) {
  if (status < 100 || status > 599) return;
  requests_by_class_[static_cast<size_t>(status / 100 - 1)].fetch_add(1, std::memory_order_relaxed);
  double seconds = std::chrono::duration<double>(latency).count();
  size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  latency_buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  auto ns = latency.count() > 0 ? static_cast<uint64_t>(latency.count()) : 0;
  latency_sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

FrontCounters FrontMetrics::Read() const {
  FrontCounters counters;
  counters.connections_open = connections_open_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < requests_by_class_.size(); ++i) {
    counters.requests_by_class[i] = requests_by_class_[i].load(std::memory_order_relaxed);
  }
  for (size_t i = 0; i < latency_buckets_.size(); ++i) {
    counters.latency_buckets[i] = latency_buckets_[i].load(std::memory_order_relaxed);
  }
  counters.latency_sum_seconds =
      static_cast<double>(latency_sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  counters.pages_rewritten = pages_rewritten_.load(std::memory_order_relaxed);
  counters.pages_unrewritten = pages_unrewritten_.load(std::memory_order_relaxed);
  counters.pages_failed = pages_failed_.load(std::memory_order_relaxed);
  return counters;
}

}  // namespace msup::front
