#include "front/rewrite/switcher.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "util/html/escape.h"

namespace msup::front {
namespace {

// Contextual escaping for the template below: each value is escaped for the place it lands in.

// Text between tags, and attribute values (always double-quoted here).
std::string EscapeText(std::string_view in) { return html::Escape(in); }
std::string EscapeAttribute(std::string_view in) { return html::Escape(in); }

// A value inside a URL query: every byte but the unreserved ones as %xx (lower-case hex).
std::string EscapeQueryValue(std::string_view in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 3);
  for (char c : in) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

// The "server-switcher" template: the menu around the entries, then one entry per instance.
// Every placeholder is filled with a value escaped for its context by the caller.
constexpr std::string_view kMenuHead =
    R"(<li class="nav-item dropdown">)"
    R"(<a class="nav-link dropdown-toggle" href="#" id="navBarMultiServerDropdown" role="button")"
    R"( data-toggle="dropdown" aria-haspopup="true" aria-expanded="false">)"
    R"(<i class="fas fa-server"></i></a>)"
    R"(<div class="dropdown-menu dropdown-menu-right multiserver-dropdown")"
    R"( aria-labelledby="navBarMultiServerDropdown">)";
constexpr std::string_view kMenuTail = "</div></li>";

// One entry: `health` is the instance's answer; null renders it unreachable under `name`.
void RenderEntry(std::string& out, int64_t index, bool current, std::string_view url_value,
                 const core::HealthCheckResponse* health, std::string_view name) {
  const SwitcherStatus status = health != nullptr ? StatusOf(*health) : UnreachableStatus();
  const std::string color = EscapeAttribute(status.TextColor);
  fmt::format_to(
      std::back_inserter(out),
      R"(<a class="multiserver{current}" href="/set-server?server={index}&amp;url={url}">)"
      R"(<div class="meta"><div class="icon"><i class="fas fa-2x fa-server {color}"></i></div>)"
      R"(<div class="description"><div class="name">{name}</div>)"
      R"(<div class="status {color}">{status}</div>)",
      fmt::arg("current", current ? " border-success" : ""), fmt::arg("index", index),
      fmt::arg("url", EscapeAttribute(url_value)), fmt::arg("color", color),
      fmt::arg("name", EscapeText(health != nullptr ? std::string_view(health->ServerName) : name)),
      fmt::arg("status", EscapeText(status.StatusText)));
  if (health != nullptr && health->EventInProgress) {
    fmt::format_to(std::back_inserter(out), R"(<div class="players">{} players online</div>)",
                   health->NumConnectedDrivers);
  }
  out += "</div></div></a>";
}

}  // namespace

SwitcherStatus UnreachableStatus() { return {"Unreachable", "text-danger"}; }

SwitcherStatus StatusOf(const core::HealthCheckResponse& health) {
  if (!health.EventInProgress) return {"Server Offline", "text-danger"};
  SwitcherStatus status;
  if (health.EventIsChampionship) {
    status = {"Championship", "text-warning"};
  } else if (health.EventIsRaceWeekend) {
    status = {"Race Weekend", "text-info"};
  } else {
    status = {"Event", "text-success"};
  }
  if (health.EventIsPractice) status.StatusText += " Practice";
  status.StatusText += " in Progress";
  return status;
}

std::string RenderServerSwitcher(const std::vector<core::HealthCheckResponse>& healthchecks,
                                 int64_t current_server_index, std::string_view request_path) {
  const std::string url_value = EscapeQueryValue(request_path);
  std::string out(kMenuHead);
  for (size_t k = 0; k < healthchecks.size(); ++k) {
    auto index = static_cast<int64_t>(k);
    RenderEntry(out, index, index == current_server_index, url_value, &healthchecks[k], {});
  }
  out += kMenuTail;
  return out;
}

std::vector<SwitcherEntry> LatestSwitcherEntries(const core::InstanceList& servers,
                                                 const core::NameRegistry& names) {
  std::vector<SwitcherEntry> entries;
  entries.reserve(servers.size());
  for (const auto& server : servers) {
    core::InstanceStatus status = server->Status();
    SwitcherEntry entry;
    if (status.last_poll && status.last_poll->answer) {
      entry.health = std::move(status.last_poll->answer);
    } else {
      std::optional<std::string> known;
      if (!status.server_id.empty()) known = names.Lookup(status.server_id);
      entry.name = known && !known->empty() ? std::move(*known)
                                            : fmt::format("Server {}", server->Number + 1);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string RenderSwitcherEntries(const std::vector<SwitcherEntry>& entries,
                                  int64_t current_server_index, std::string_view request_path) {
  const std::string url_value = EscapeQueryValue(request_path);
  std::string out(kMenuHead);
  for (size_t k = 0; k < entries.size(); ++k) {
    auto index = static_cast<int64_t>(k);
    RenderEntry(out, index, index == current_server_index, url_value, entries[k].health.get(),
                entries[k].name);
  }
  out += kMenuTail;
  return out;
}

boost::asio::awaitable<Result<std::string>> buildServerSwitchTemplate(
    int64_t current_server_index, std::string request_path, const core::InstanceList& servers,
    core::HealthPolls& polls) {
  auto results = co_await polls.PollAll(servers);
  std::vector<core::HealthCheckResponse> healthchecks;
  healthchecks.reserve(results.size());
  // Any failure gives up on the whole switcher.
  for (auto& health : results) {
    if (!health) co_return health.error();
    healthchecks.push_back(std::move(*health));
  }
  co_return RenderServerSwitcher(healthchecks, current_server_index, request_path);
}

}  // namespace msup::front
