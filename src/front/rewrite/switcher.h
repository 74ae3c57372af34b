#pragma once
// The server switcher: a dropdown menu listing every instance with its live status.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/health_polls.h"
#include "core/healthcheck.h"
#include "core/name_registry.h"
#include "core/server.h"
#include "util/error.h"

namespace msup::front {

// StatusText and TextColor of one instance's health check.
struct SwitcherStatus {
  std::string StatusText;
  std::string TextColor;
};
SwitcherStatus StatusOf(const core::HealthCheckResponse& health);

// The status of an instance that did not answer its latest health poll, or has not answered
// one yet: "Unreachable", "text-danger".
SwitcherStatus UnreachableStatus();

// Renders the fragment from health checks already taken (one per instance, in list order).
std::string RenderServerSwitcher(const std::vector<core::HealthCheckResponse>& healthchecks,
                                 int64_t current_server_index, std::string_view request_path);

// One instance's entry when the switcher is rendered from the latest polls: its latest answer,
// or none, for an instance that is unreachable (UnreachableStatus, under `name`).
struct SwitcherEntry {
  std::shared_ptr<const core::HealthCheckResponse> health;
  std::string name;  // shown when `health` is null
};

// The latest health answer of every instance, in list order, as the health monitor keeps them
// (Server::Status; no poll is made). An instance whose latest poll failed or that has not
// answered yet is unreachable, named as the registry names the identifier it reported last,
// else by its display name ("Server 3" for instance 2).
std::vector<SwitcherEntry> LatestSwitcherEntries(const core::InstanceList& servers,
                                                 const core::NameRegistry& names);

// Renders the fragment from such entries, exactly as from health checks for the instances that
// answered.
std::string RenderSwitcherEntries(const std::vector<SwitcherEntry>& entries,
                                  int64_t current_server_index, std::string_view request_path);

// Polls every instance at once through `polls` (the polls of the caller's event loop, which
// must outlive the call) and renders; when any poll fails, the first failure in list order is
// the error, given once every poll has ended.
boost::asio::awaitable<Result<std::string>> buildServerSwitchTemplate(
    int64_t current_server_index, std::string request_path, const core::InstanceList& servers,
    core::HealthPolls& polls);

}  // namespace msup::front
