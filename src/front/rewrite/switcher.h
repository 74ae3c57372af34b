#pragma once
// The server switcher: a dropdown menu listing every instance with its live status.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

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

// Polls every instance in list order (the first failure is returned at once) and renders.
boost::asio::awaitable<Result<std::string>> buildServerSwitchTemplate(
    int64_t current_server_index, std::string request_path, const core::InstanceList& servers);

}  // namespace msup::front
