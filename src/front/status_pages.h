#pragma once
// The paths the front answers itself under kStatusPrefix: the status page, its JSON and the
// metrics. Never forwarded; a client the access rules do not admit is not told they exist.

#include <memory>
#include <optional>
#include <string_view>

#include "core/name_registry.h"
#include "core/server.h"
#include "front/control_actions.h"
#include "front/reply.h"
#include "front/request.h"
#include "front/spool_budget.h"
#include "front/status/access.h"
#include "front/status/front_metrics.h"
#include "front/status/status_render.h"

namespace msup::front {

// Every path the front answers itself for the status lies below this prefix; the instance
// program has none there.
inline constexpr std::string_view kStatusPrefix = "/multiserver/";
// Below kStatusPrefix, followed by an instance number: the last lines of that instance's
// captured output (servers.yml log.instances), as plain text; 404 when it is not captured.
inline constexpr std::string_view kOutputTailPrefix = "log/";

// Borrows the instance list, the names, the counters and the spool budget, which must outlive
// it (and what `control` points to). Safe for concurrent use (it reads copies of the state only).
class StatusPages {
 public:
  StatusPages(const core::InstanceList& servers, const core::NameRegistry& names,
              const FrontMetrics& metrics, const SpoolBudget& spool, StatusAccess access,
              ControlHooks control = {})
      : servers_(servers),
        names_(names),
        metrics_(metrics),
        spool_(spool),
        access_(std::move(access)),
        control_(control),
        actions_(servers, access_, std::move(control)) {}

  // The answer to `req` when its path lies below kStatusPrefix and the client is admitted
  // (`connection_addr` is the connection's own "ip:port"); nothing otherwise, and the request
  // goes on as if the front had no such path. GET and HEAD only (405 otherwise), but for the
  // status token's actions (ControlActions), which are POSTs.
  std::optional<Response> Answer(const Request& req, std::string_view connection_addr) const;

  // The state the documents show, read now.
  StatusView Read() const;

 private:
  // The captured output of the instance whose number is `number`; null when there is no such
  // instance or its output is not captured.
  const core::InstanceOutput* OutputOf(std::string_view number) const;

  const core::InstanceList& servers_;
  const core::NameRegistry& names_;
  const FrontMetrics& metrics_;
  const SpoolBudget& spool_;
  const StatusAccess access_;
  const ControlHooks control_;
  const ControlActions actions_;  // uses access_: declared after it
};

}  // namespace msup::front
