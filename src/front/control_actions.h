#pragma once
// The status token's actions: POST paths below kStatusPrefix that change what the supervisor
// runs. servers/N/restart and servers/N/stop (each also with ?wait=idle), servers/N/start,
// update (the shared game-server files) and reload (the TLS certificate). Only a request that
// carries the status token as its bearer header reaches them, whatever its address: for every
// other request they do not exist, and it goes on as if the front had no such path.

#include <memory>
#include <optional>
#include <string_view>

#include "core/control.h"
#include "core/server.h"
#include "front/certificates.h"
#include "front/reply.h"
#include "front/request.h"
#include "front/status/access.h"

namespace msup::front {

class StatusPages;

// What the actions act on. Both may be missing: then the actions they serve are refused.
struct ControlHooks {
  core::Control* supervisor = nullptr;         // restart, stop, start, update
  std::shared_ptr<Certificates> certificates;  // reload; null when TLS is off
};

class ControlActions {
 public:
  // Borrows the instance list and the access rules, which must outlive it.
  ControlActions(const core::InstanceList& servers, const StatusAccess& access, ControlHooks hooks)
      : servers_(servers), access_(access), hooks_(std::move(hooks)) {}

  // The answer to `req` when it is a POST of an action path with the token; nothing otherwise.
  // Each action is logged with the client's address (`connection_addr`, the connection's own)
  // and answered with the instance's status JSON (the whole status document for update; the
  // certificate for reload): 200 when done, 202 when it waits or runs on, 409 with "error" when
  // it cannot be done now, 400 for a wait other than idle, 404 for no such instance. Never
  // blocks but for reload, which reads the two certificate files.
  std::optional<Response> Answer(const Request& req, std::string_view connection_addr,
                                 const StatusPages& pages) const;

 private:
  const core::InstanceList& servers_;
  const StatusAccess& access_;
  const ControlHooks hooks_;
};

}  // namespace msup::front
