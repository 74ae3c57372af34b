#pragma once
// The server switcher: a dropdown menu listing every instance with its live status.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/health_polls.h"
#include "core/healthcheck.h"
#include "core/server.h"
#include "util/error.h"

namespace msup::front {

// StatusText and TextColor of one instance's health check.
struct SwitcherStatus {
  std::string StatusText;
  std::string TextColor;
};
SwitcherStatus StatusOf(const core::HealthCheckResponse& health);

// Renders the fragment from health checks already taken (one per instance, in list order).
std::string RenderServerSwitcher(const std::vector<core::HealthCheckResponse>& healthchecks,
                                 int64_t current_server_index, std::string_view request_path);

// Polls every instance at once through `polls` (the polls of the caller's event loop, which
// must outlive the call) and renders; when any poll fails, the first failure in list order is
// the error, given once every poll has ended.
boost::asio::awaitable<Result<std::string>> buildServerSwitchTemplate(
    int64_t current_server_index, std::string request_path, const core::InstanceList& servers,
    core::HealthPolls& polls);

}  // namespace msup::front
