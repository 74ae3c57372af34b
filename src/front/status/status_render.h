#pragma once
// The three status documents, rendered from copies of the supervisor's state: the HTML page a
// person reads, the JSON document that page refreshes itself from, and the Prometheus text.
// Pure functions: rendering reads the view only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control.h"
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
  // Its action that waits for the event in progress to end, if any.
  std::optional<core::TaskStatus> waiting = std::nullopt;
};

// The front's TLS certificate in use.
struct CertificateStatus {
  std::string subject;  // "/CN=example.org"
  std::string serial;   // hexadecimal, as openssl prints it
  core::WallClock::time_point not_after;
  core::WallClock::time_point loaded_at;
  std::string last_error;  // why the latest reload failed; empty when it did not
};

struct StatusView {
  std::vector<InstanceView> instances;
  FrontCounters front;
  uint64_t spooled_bytes = 0;
  core::WallClock::time_point now;
  // The supervisor's long tasks: updates, scheduled restarts, and their next times.
  core::MaintenanceStatus maintenance;
  // The certificate in use when the front serves TLS.
  std::optional<CertificateStatus> tls;
};

// application/json
std::string RenderStatusJson(const StatusView& view);
// application/json: the answer to an action of the status token: the object of instance
// `instance` as RenderStatusJson has it (the whole document without one), with a member
// "error" when the action was refused.
std::string RenderActionJson(const StatusView& view, std::optional<size_t> instance,
                             std::string_view error);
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
