#pragma once
// The three status documents, rendered from copies of the supervisor's state: the HTML page a
// person reads, the JSON document that page refreshes itself from, and the Prometheus text.
// Pure functions: rendering reads the view only.

#include <cstdint>
#include <string>
#include <vector>

#include "core/instance_status.h"
#include "front/status/front_metrics.h"

namespace msup::front {

// One instance as the documents show it.
struct InstanceView {
  core::InstanceStatus status;
  std::string name;  // display name from the name registry; empty while unknown
  // Whether the instance's output is captured (servers.yml log.instances), and how many of its
  // lines did not reach its file.
  bool output_captured = false;
  uint64_t output_dropped_lines = 0;
};

struct StatusView {
  std::vector<InstanceView> instances;
  FrontCounters front;
  uint64_t spooled_bytes = 0;
  core::WallClock::time_point now;
};

// application/json
std::string RenderStatusJson(const StatusView& view);
// text/plain; version=0.0.4
std::string RenderMetrics(const StatusView& view);
// text/plain: the last lines of one instance's captured output, oldest first.
std::string RenderOutputTail(const std::vector<std::string>& lines);
// text/html; every value escaped for the place it lands in.
std::string RenderStatusPage(const StatusView& view);
// The Content-Security-Policy sent with the page: nothing but the page's own inline script and
// style (by their hashes) and requests to its own origin.
const std::string& StatusPagePolicy();

}  // namespace msup::front
