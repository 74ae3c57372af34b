#include "front/status/status_render.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/html/escape.h"

namespace msup::front {
namespace {

using core::InstanceState;
using core::WallClock;
using Json = nlohmann::ordered_json;

// "2026-12-15T04:05:06Z"
std::string UtcText(WallClock::time_point at) {
  using namespace std::chrono;
  auto day = floor<days>(at);
  year_month_day date{day};
  hh_mm_ss time{floor<seconds>(at - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

int64_t SecondsBetween(WallClock::time_point from, WallClock::time_point to) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  return seconds < 0 ? 0 : seconds;
}

// "3d 04h", "2h 05m", "4m 09s", "12s": the same as the page's script shows.
std::string DurationText(int64_t seconds) {
  int64_t days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60,
          secs = seconds % 60;
  if (days > 0) return fmt::format("{}d {:02}h", days, hours);
  if (hours > 0) return fmt::format("{}h {:02}m", hours, minutes);
  if (minutes > 0) return fmt::format("{}m {:02}s", minutes, secs);
  return fmt::format("{}s", secs);
}

double Milliseconds(std::chrono::nanoseconds latency) {
  return std::chrono::duration<double, std::milli>(latency).count();
}

// The state as a class-name suffix: "backing off" -> "backing-off".
std::string StateClass(InstanceState state) {
  std::string name(core::StateName(state));
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  return name;
}

bool HasProcess(const core::InstanceStatus& status) { return status.pid != 0; }

// ---- JSON ----

// The output tail's path, relative to the status page.
std::string OutputLogPath(int64_t number) { return fmt::format("log/{}", number); }

Json InstanceJson(const InstanceView& instance, WallClock::time_point now) {
  const core::InstanceStatus& s = instance.status;
  Json out;
  out["number"] = s.number;
  out["name"] = instance.name;
  out["state"] = core::StateName(s.state);
  out["pid"] = HasProcess(s) ? Json(s.pid) : Json(nullptr);
  out["started_at"] = HasProcess(s) ? Json(UtcText(s.started_at)) : Json(nullptr);
  out["uptime_seconds"] = HasProcess(s) ? Json(SecondsBetween(s.started_at, now)) : Json(nullptr);
  out["restarts"] = s.restarts;
  if (s.last_exit) {
    out["last_exit"] = {{"status", *s.last_exit},
                        {"at", UtcText(s.last_exit_at)},
                        {"seconds_ago", SecondsBetween(s.last_exit_at, now)}};
  } else {
    out["last_exit"] = nullptr;
  }
  if (s.last_poll) {
    const auto& poll = *s.last_poll;
    out["last_health_poll"] = {{"at", UtcText(poll.at)},
                               {"seconds_ago", SecondsBetween(poll.at, now)},
                               {"answered", poll.answered},
                               {"ok", poll.answered && poll.ok},
                               {"latency_ms", Milliseconds(poll.latency)},
                               {"error", poll.error}};
  } else {
    out["last_health_poll"] = nullptr;
  }
  out["failed_health_polls"] = s.failed_polls;
  out["next_start"] =
      s.state == InstanceState::kBackingOff ? Json(UtcText(s.next_start)) : Json(nullptr);
  out["failure"] = s.state == InstanceState::kFailed ? Json(s.failure) : Json(nullptr);
  out["address"] = s.address;
  out["game_ports"] = {
      {"udp", s.game_ports.udp}, {"tcp", s.game_ports.tcp}, {"http", s.game_ports.http}};
  out["output_log"] = instance.output_captured ? Json(OutputLogPath(s.number)) : Json(nullptr);
  out["output_dropped_lines"] =
      instance.output_captured ? Json(instance.output_dropped_lines) : Json(nullptr);
  return out;
}

// ---- HTML ----

// The page's script: every few seconds it reads status.json and rebuilds the rows with DOM
// calls (text only, never markup), so the figures stay current without a reload. Its text is
// hashed into the page's policy: any change here changes the hash with it.
constexpr std::string_view kScript = R"JS(
'use strict';
(function () {
  const rows = document.getElementById('rows');
  const updated = document.getElementById('updated');
  const labels = ['#', 'Name', 'State', 'PID', 'Uptime', 'Restarts', 'Last exit',
                  'Last health poll', 'Address', 'Game ports', 'Output'];
  function ports(p) {
    return p && p.tcp ? 'TCP ' + p.tcp + ', UDP ' + p.udp + ', HTTP ' + p.http : '\u2014';
  }
  function duration(s) {
    const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24,
          m = Math.floor(s / 60) % 60, r = s % 60, p = (n) => String(n).padStart(2, '0');
    if (d > 0) return d + 'd ' + p(h) + 'h';
    if (h > 0) return h + 'h ' + p(m) + 'm';
    if (m > 0) return m + 'm ' + p(r) + 's';
    return r + 's';
  }
  function cells(i) {
    const state = i.state + (i.next_start ? ' until ' + i.next_start : '') +
                  (i.failure ? ': ' + i.failure : '');
    const exit = i.last_exit ? i.last_exit.status + ', ' + duration(i.last_exit.seconds_ago) + ' ago' : '\u2014';
    let poll = '\u2014';
    if (i.last_health_poll) {
      const p = i.last_health_poll;
      poll = (p.ok ? 'OK' : p.answered ? 'not OK' : 'no answer') + ', ' +
             p.latency_ms.toFixed(1) + ' ms, ' + duration(p.seconds_ago) + ' ago';
      if (i.failed_health_polls > 0) poll += ' (' + i.failed_health_polls + ' in a row)';
    }
    return [String(i.number), i.name || '\u2014', state, i.pid === null ? '\u2014' : String(i.pid),
            i.uptime_seconds === null ? '\u2014' : duration(i.uptime_seconds), String(i.restarts),
            exit, poll, i.address, ports(i.game_ports),
            i.output_log ? 'last lines' : '\u2014'];
  }
  function render(status) {
    const body = document.createElement('tbody');
    body.id = 'rows';
    for (const i of status.instances) {
      const tr = document.createElement('tr');
      tr.dataset.instance = String(i.number);
      tr.dataset.state = i.state;
      cells(i).forEach((text, k) => {
        const td = document.createElement('td');
        td.dataset.label = labels[k];
        if (k === 2) {
          const span = document.createElement('span');
          span.className = 'state state-' + i.state.replace(/ /g, '-');
          span.textContent = text;
          td.appendChild(span);
        } else if (k === 10 && i.output_log) {
          const link = document.createElement('a');
          link.href = i.output_log;
          link.textContent = text;
          td.appendChild(link);
        } else {
          td.textContent = text;
        }
        tr.appendChild(td);
      });
      body.appendChild(tr);
    }
    document.getElementById('rows').replaceWith(body);
    updated.textContent = status.generated_at;
    document.body.classList.remove('stale');
  }
  async function refresh() {
    try {
      const answer = await fetch('status.json', {cache: 'no-store', credentials: 'same-origin'});
      if (!answer.ok) throw new Error(String(answer.status));
      render(await answer.json());
    } catch (e) {
      document.body.classList.add('stale');
    }
  }
  setInterval(refresh, 3000);
})();
)JS";

constexpr std::string_view kStyle = R"CSS(
:root { color-scheme: light dark; --ok: #1a7f37; --warn: #9a6700; --bad: #cf222e; --idle: #57606a; }
body { font: 15px/1.4 system-ui, sans-serif; margin: 0 auto; padding: 1rem; max-width: 80rem; }
h1 { font-size: 1.3rem; margin: 0 0 .25rem; }
p.meta { color: var(--idle); margin: 0 0 1rem; font-size: .9rem; }
body.stale p.meta::after { content: ' (not refreshing: the last update failed)'; color: var(--bad); }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .4rem .6rem; border-bottom: 1px solid #8884; vertical-align: top; }
td { overflow-wrap: anywhere; }
.state { display: inline-block; padding: .1rem .5rem; border-radius: 1rem; color: #fff;
         font-weight: 600; white-space: nowrap; background: var(--idle); }
.state-healthy { background: var(--ok); }
.state-starting, .state-restarting, .state-backing-off { background: var(--warn); }
.state-unhealthy, .state-failed { background: var(--bad); }
@media (max-width: 44rem) {
  thead { display: none; }
  table, tbody, tr, td { display: block; width: auto; }
  tr { border: 1px solid #8886; border-radius: .5rem; margin-bottom: .75rem; padding: .25rem 0; }
  td { border: 0; padding: .2rem .75rem; }
  td::before { content: attr(data-label) ': '; font-weight: 600; color: var(--idle); }
}
)CSS";

constexpr std::array<std::string_view, 11> kLabels = {
    "#",       "Name",       "State", "PID", "Uptime", "Restarts", "Last exit", "Last health poll",
    "Address", "Game ports", "Output"};

// "'sha256-<base64>'" of `text`, as a policy source.
std::string HashSource(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[64];
  int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<char*>(encoded),
                                                     static_cast<size_t>(length)));
}

void Cell(std::string& out, size_t column, std::string_view text) {
  fmt::format_to(std::back_inserter(out), R"(<td data-label="{}">{}</td>)",
                 html::Escape(kLabels[column]), html::Escape(text));
}

void RenderRow(std::string& out, const InstanceView& instance, WallClock::time_point now) {
  const core::InstanceStatus& s = instance.status;
  const std::string state_name(core::StateName(s.state));
  fmt::format_to(std::back_inserter(out), R"(<tr data-instance="{}" data-state="{}">)", s.number,
                 html::Escape(state_name));
  Cell(out, 0, std::to_string(s.number));
  Cell(out, 1, instance.name.empty() ? "\u2014" : instance.name);
  std::string state = state_name;
  if (s.state == InstanceState::kBackingOff) state += " until " + UtcText(s.next_start);
  if (s.state == InstanceState::kFailed) state += ": " + s.failure;
  fmt::format_to(std::back_inserter(out),
                 R"(<td data-label="State"><span class="state state-{}">{}</span></td>)",
                 html::Escape(StateClass(s.state)), html::Escape(state));
  Cell(out, 3, HasProcess(s) ? std::to_string(s.pid) : "\u2014");
  Cell(out, 4, HasProcess(s) ? DurationText(SecondsBetween(s.started_at, now)) : "\u2014");
  Cell(out, 5, std::to_string(s.restarts));
  Cell(out, 6,
       s.last_exit ? fmt::format("{}, {} ago", *s.last_exit,
                                 DurationText(SecondsBetween(s.last_exit_at, now)))
                   : "\u2014");
  std::string poll = "\u2014";
  if (s.last_poll) {
    const auto& p = *s.last_poll;
    poll = fmt::format("{}, {:.1f} ms, {} ago",
                       p.answered && p.ok ? "OK"
                       : p.answered       ? "not OK"
                                          : "no answer",
                       Milliseconds(p.latency), DurationText(SecondsBetween(p.at, now)));
    if (s.failed_polls > 0) poll += fmt::format(" ({} in a row)", s.failed_polls);
  }
  Cell(out, 7, poll);
  Cell(out, 8, s.address);
  const portutil::GamePorts& ports = s.game_ports;
  Cell(out, 9,
       ports.tcp != 0 ? fmt::format("TCP {}, UDP {}, HTTP {}", ports.tcp, ports.udp, ports.http)
                      : "\u2014");
  if (instance.output_captured) {
    fmt::format_to(std::back_inserter(out),
                   R"(<td data-label="Output"><a href="{}">last lines</a></td>)",
                   html::Escape(OutputLogPath(s.number)));
  } else {
    Cell(out, 10, "\u2014");
  }
  out += "</tr>";
}

// ---- Prometheus text ----

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

template <class... Args>
void Line(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {0} {2}\n# TYPE {0} {1}\n", name, type, help);
}

constexpr std::array<InstanceState, 7> kStates = {
    InstanceState::kStarting,   InstanceState::kHealthy,    InstanceState::kUnhealthy,
    InstanceState::kRestarting, InstanceState::kBackingOff, InstanceState::kStopped,
    InstanceState::kFailed};

}  // namespace

std::string RenderStatusJson(const StatusView& view) {
  Json out;
  out["generated_at"] = UtcText(view.now);
  Json instances = Json::array();
  for (const auto& instance : view.instances) instances.push_back(InstanceJson(instance, view.now));
  out["instances"] = std::move(instances);
  const FrontCounters& f = view.front;
  Json requests;
  for (size_t i = 0; i < f.requests_by_class.size(); ++i) {
    requests[fmt::format("{}xx", i + 1)] = f.requests_by_class[i];
  }
  out["front"] = {
      {"connections_open", f.connections_open},   {"requests", std::move(requests)},
      {"spooled_bytes", view.spooled_bytes},      {"pages_rewritten", f.pages_rewritten},
      {"pages_unrewritten", f.pages_unrewritten}, {"pages_failed", f.pages_failed}};
  // Invalid UTF-8 from an instance (its name) is replaced rather than failing the document.
  return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string RenderMetrics(const StatusView& view) {
  std::string out;
  out.reserve(512 + view.instances.size() * 900);
  Family(out, "multiserver_instance_info", "gauge",
         "Always 1; the labels name the instance and its address.");
  for (const auto& i : view.instances) {
    Line(out, "multiserver_instance_info{{instance=\"{}\",name=\"{}\",address=\"{}\"}} 1\n",
         i.status.number, LabelValue(i.name), LabelValue(i.status.address));
  }
  Family(out, "multiserver_instance_state", "gauge",
         "1 for the state the instance is in, 0 for the others.");
  for (const auto& i : view.instances) {
    for (InstanceState state : kStates) {
      Line(out, "multiserver_instance_state{{instance=\"{}\",state=\"{}\"}} {}\n", i.status.number,
           core::StateName(state), i.status.state == state ? 1 : 0);
    }
  }
  Family(out, "multiserver_instance_restarts_total", "counter",
         "Processes started after the first since the supervisor started.");
  for (const auto& i : view.instances) {
    Line(out, "multiserver_instance_restarts_total{{instance=\"{}\"}} {}\n", i.status.number,
         i.status.restarts);
  }
  Family(out, "multiserver_instance_uptime_seconds", "gauge",
         "Age of the current process; 0 without one.");
  for (const auto& i : view.instances) {
    int64_t uptime = HasProcess(i.status) ? SecondsBetween(i.status.started_at, view.now) : 0;
    Line(out, "multiserver_instance_uptime_seconds{{instance=\"{}\"}} {}\n", i.status.number,
         uptime);
  }
  Family(out, "multiserver_instance_health_ok", "gauge",
         "1 when the last health poll answered OK.");
  for (const auto& i : view.instances) {
    bool ok = i.status.last_poll && i.status.last_poll->answered && i.status.last_poll->ok;
    Line(out, "multiserver_instance_health_ok{{instance=\"{}\"}} {}\n", i.status.number,
         ok ? 1 : 0);
  }
  Family(out, "multiserver_instance_failed_health_polls", "gauge",
         "Health polls in a row that got no answer from a process that should answer.");
  for (const auto& i : view.instances) {
    Line(out, "multiserver_instance_failed_health_polls{{instance=\"{}\"}} {}\n", i.status.number,
         i.status.failed_polls);
  }
  Family(out, "multiserver_instance_health_latency_seconds", "gauge",
         "Duration of the last health poll.");
  for (const auto& i : view.instances) {
    if (!i.status.last_poll) continue;
    Line(out, "multiserver_instance_health_latency_seconds{{instance=\"{}\"}} {}\n",
         i.status.number, std::chrono::duration<double>(i.status.last_poll->latency).count());
  }

  const FrontCounters& f = view.front;
  Family(out, "multiserver_front_connections_open", "gauge", "Browser connections open now.");
  Line(out, "multiserver_front_connections_open {}\n", f.connections_open);
  Family(out, "multiserver_front_requests_total", "counter", "Requests answered, by status class.");
  for (size_t k = 0; k < f.requests_by_class.size(); ++k) {
    Line(out, "multiserver_front_requests_total{{class=\"{}xx\"}} {}\n", k + 1,
         f.requests_by_class[k]);
  }
  Family(out, "multiserver_front_request_duration_seconds", "histogram",
         "Time from a request's header to the end of its answer.");
  uint64_t cumulative = 0;
  for (size_t k = 0; k < kLatencyBounds.size(); ++k) {
    cumulative += f.latency_buckets[k];
    Line(out, "multiserver_front_request_duration_seconds_bucket{{le=\"{}\"}} {}\n",
         kLatencyBounds[k], cumulative);
  }
  cumulative += f.latency_buckets.back();
  Line(out, "multiserver_front_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
  Line(out, "multiserver_front_request_duration_seconds_sum {}\n", f.latency_sum_seconds);
  Line(out, "multiserver_front_request_duration_seconds_count {}\n", cumulative);
  Family(out, "multiserver_front_spooled_bytes", "gauge",
         "Bytes of request and answer bodies held in temporary files now.");
  Line(out, "multiserver_front_spooled_bytes {}\n", view.spooled_bytes);
  Family(out, "multiserver_front_pages_rewritten_total", "counter",
         "Pages sent with the server switcher.");
  Line(out, "multiserver_front_pages_rewritten_total {}\n", f.pages_rewritten);
  Family(out, "multiserver_front_pages_unrewritten_total", "counter",
         "Pages that would get the switcher but were sent as they came (too large, too deep, "
         "too many waiting).");
  Line(out, "multiserver_front_pages_unrewritten_total {}\n", f.pages_unrewritten);
  Family(out, "multiserver_front_pages_failed_total", "counter",
         "Pages that would get the switcher but were answered 502: they could not be parsed or "
         "serialised, or the rewriting failed.");
  Line(out, "multiserver_front_pages_failed_total {}\n", f.pages_failed);
  return out;
}

std::string RenderOutputTail(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string RenderStatusPage(const StatusView& view) {
  std::string out;
  out.reserve(4096 + view.instances.size() * 600);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Server status</title><style>";
  out += kStyle;
  out += "</style></head><body><h1>Server status</h1>";
  fmt::format_to(std::back_inserter(out),
                 "<p class=\"meta\">{} instance{}. Updated <span id=\"updated\">{}</span>; "
                 "refreshed every 3 seconds. Also as <a href=\"status.json\">JSON</a> and "
                 "<a href=\"metrics\">metrics</a>.</p>",
                 view.instances.size(), view.instances.size() == 1 ? "" : "s", UtcText(view.now));
  out += "<table><thead><tr>";
  for (auto label : kLabels) fmt::format_to(std::back_inserter(out), "<th>{}</th>", label);
  out += "</tr></thead><tbody id=\"rows\">";
  for (const auto& instance : view.instances) RenderRow(out, instance, view.now);
  out += "</tbody></table><script>";
  out += kScript;
  out += "</script></body></html>\n";
  return out;
}

const std::string& StatusPagePolicy() {
  static const std::string policy = fmt::format(
      "default-src 'none'; script-src {}; style-src {}; connect-src 'self'; img-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      HashSource(kScript), HashSource(kStyle));
  return policy;
}

}  // namespace msup::front
