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

// The state as a class-name suffix: "backing off" -> "backing-off", "stopped (by request)" ->
// "stopped-by-request" (as the page's script makes it).
std::string StateClass(InstanceState state) {
  std::string name;
  for (char c : core::StateName(state)) {
    if (c >= 'a' && c <= 'z') {
      name += c;
    } else if (!name.empty() && name.back() != '-') {
      name += '-';
    }
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name;
}

// "waiting for the event to end, then restart since 2026-12-15T04:05:06Z, at most until ...".
std::string TaskText(const core::TaskStatus& task) {
  std::string text = task.what + " since " + UtcText(task.since);
  if (task.until) text += ", at most until " + UtcText(*task.until);
  return text;
}

// The lines above the table: the long tasks, the next scheduled ones, the certificate.
std::vector<std::string> TaskLines(const StatusView& view) {
  const core::MaintenanceStatus& m = view.maintenance;
  std::vector<std::string> lines;
  if (m.update) lines.push_back("Update: " + TaskText(*m.update));
  if (m.restarts) lines.push_back("Scheduled restarts: " + TaskText(*m.restarts));
  if (m.next_restart) lines.push_back("Next scheduled restart: " + UtcText(*m.next_restart));
  if (m.next_update) lines.push_back("Next scheduled update: " + UtcText(*m.next_update));
  if (m.last_update) {
    lines.push_back("Last update: " + *m.last_update +
                    (m.last_update_at ? " at " + UtcText(*m.last_update_at) : ""));
  }
  if (view.tls) {
    std::string line = "Certificate: " + view.tls->subject + ", serial " + view.tls->serial +
                       ", valid until " + UtcText(view.tls->not_after) + ", loaded " +
                       UtcText(view.tls->loaded_at);
    if (!view.tls->last_error.empty()) line += "; the last reload failed: " + view.tls->last_error;
    lines.push_back(std::move(line));
  }
  return lines;
}

bool HasProcess(const core::InstanceStatus& status) { return status.pid != 0; }

// ---- JSON ----

// The output tail's path, relative to the status page.
std::string OutputLogPath(int64_t number) { return fmt::format("log/{}", number); }

Json TaskJson(const std::optional<core::TaskStatus>& task) {
  if (!task) return nullptr;
  return {{"what", task->what},
          {"since", UtcText(task->since)},
          {"until", task->until ? Json(UtcText(*task->until)) : Json(nullptr)}};
}

Json TimeJson(const std::optional<WallClock::time_point>& at) {
  return at ? Json(UtcText(*at)) : Json(nullptr);
}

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
  out["waiting"] = TaskJson(instance.waiting);
  return out;
}

Json StatusDocument(const StatusView& view) {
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
  const core::MaintenanceStatus& m = view.maintenance;
  Json last_update = nullptr;
  if (m.last_update) last_update = {{"result", *m.last_update}, {"at", TimeJson(m.last_update_at)}};
  out["maintenance"] = {{"update", TaskJson(m.update)},
                        {"scheduled_restarts", TaskJson(m.restarts)},
                        {"next_restart", TimeJson(m.next_restart)},
                        {"next_update", TimeJson(m.next_update)},
                        {"last_update", std::move(last_update)}};
  if (view.tls) {
    out["tls"] = {
        {"subject", view.tls->subject},
        {"serial", view.tls->serial},
        {"not_after", UtcText(view.tls->not_after)},
        {"loaded_at", UtcText(view.tls->loaded_at)},
        {"last_error", view.tls->last_error.empty() ? Json(nullptr) : Json(view.tls->last_error)}};
  } else {
    out["tls"] = nullptr;
  }
  return out;
}

// Invalid UTF-8 from an instance (its name) is replaced rather than failing the document.
std::string Dump(const Json& json) {
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// ---- HTML ----

// The page's script: every few seconds it reads status.json and rebuilds the rows with DOM
// calls (text only, never markup), so the figures stay current without a reload. Its text is
// hashed into the page's policy: any change here changes the hash with it.
constexpr std::string_view kScript = R"JS(
'use strict';
(function () {
  const updated = document.getElementById('updated');
  const note = document.getElementById('action-note');
  const tokenInput = document.getElementById('token');
  const tokenState = document.getElementById('token-state');
  const labels = ['#', 'Name', 'State', 'PID', 'Uptime', 'Restarts', 'Last exit',
                  'Last health poll', 'Address', 'Game ports', 'Output', 'Actions'];
  // The status token lives in this tab's session storage and is sent only as the bearer header
  // of this script's requests, never as a cookie.
  const tokenKey = 'multiserver-token';
  let token = sessionStorage.getItem(tokenKey) || '';
  let last = null;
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
  function task(t) {
    return t.what + ' since ' + t.since + (t.until ? ', at most until ' + t.until : '');
  }
  function cells(i) {
    const state = i.state + (i.next_start ? ' until ' + i.next_start : '') +
                  (i.failure ? ': ' + i.failure : '') + (i.waiting ? '; ' + task(i.waiting) : '');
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
            i.output_log ? 'last lines' : '\u2014', token ? '' : '\u2014'];
  }
  function lines(status) {
    const m = status.maintenance || {}, out = [];
    if (m.update) out.push('Update: ' + task(m.update));
    if (m.scheduled_restarts) out.push('Scheduled restarts: ' + task(m.scheduled_restarts));
    if (m.next_restart) out.push('Next scheduled restart: ' + m.next_restart);
    if (m.next_update) out.push('Next scheduled update: ' + m.next_update);
    if (m.last_update) out.push('Last update: ' + m.last_update.result +
                                (m.last_update.at ? ' at ' + m.last_update.at : ''));
    const t = status.tls;
    if (t) out.push('Certificate: ' + t.subject + ', serial ' + t.serial + ', valid until ' +
                    t.not_after + ', loaded ' + t.loaded_at +
                    (t.last_error ? '; the last reload failed: ' + t.last_error : ''));
    return out;
  }
  async function act(path) {
    note.textContent = path + ': \u2026';
    try {
      const answer = await fetch(path, {method: 'POST', cache: 'no-store', credentials: 'omit',
                                        headers: {'Authorization': 'Bearer ' + token}});
      let body = null;
      try { body = await answer.json(); } catch (e) { body = null; }
      let text;
      if (answer.status === 202) text = 'accepted; waiting for the event to end';
      else if (answer.ok) text = 'done';
      else if (answer.status === 404) text = 'refused (is the token right?)';
      else text = (body && body.error) ? body.error : 'failed (' + answer.status + ')';
      note.textContent = path + ': ' + text;
    } catch (e) {
      note.textContent = path + ': failed';
    }
    refresh();
  }
  function button(label, path) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.addEventListener('click', () => act(path));
    return b;
  }
  function instanceButtons(td, i) {
    const base = 'servers/' + i.number + '/';
    td.appendChild(button('Restart', base + 'restart'));
    td.appendChild(button('Restart when idle', base + 'restart?wait=idle'));
    td.appendChild(button('Stop', base + 'stop'));
    td.appendChild(button('Stop when idle', base + 'stop?wait=idle'));
    td.appendChild(button('Start', base + 'start'));
  }
  function render(status) {
    last = status;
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
          span.className = 'state state-' + i.state.replace(/[^a-z]+/g, '-').replace(/-+$/, '');
          span.textContent = text;
          td.appendChild(span);
        } else if (k === 10 && i.output_log) {
          const link = document.createElement('a');
          link.href = i.output_log;
          link.textContent = text;
          td.appendChild(link);
        } else if (k === 11 && token) {
          instanceButtons(td, i);
        } else {
          td.textContent = text;
        }
        tr.appendChild(td);
      });
      body.appendChild(tr);
    }
    document.getElementById('rows').replaceWith(body);
    const list = document.createElement('ul');
    list.id = 'tasks';
    list.className = 'tasks';
    for (const line of lines(status)) {
      const li = document.createElement('li');
      li.textContent = line;
      list.appendChild(li);
    }
    document.getElementById('tasks').replaceWith(list);
    const actions = document.createElement('p');
    actions.id = 'actions';
    actions.className = 'actions';
    if (token) {
      actions.appendChild(button('Update the game-server files', 'update'));
      if (status.tls) actions.appendChild(button('Reload the certificate', 'reload'));
    }
    document.getElementById('actions').replaceWith(actions);
    tokenState.textContent = token ? 'in use for this tab' : '';
    updated.textContent = status.generated_at;
    document.body.classList.remove('stale');
  }
  async function refresh() {
    try {
      const headers = token ? {'Authorization': 'Bearer ' + token} : {};
      const answer = await fetch('status.json', {cache: 'no-store', credentials: 'same-origin',
                                                 headers: headers});
      if (!answer.ok) throw new Error(String(answer.status));
      render(await answer.json());
    } catch (e) {
      document.body.classList.add('stale');
    }
  }
  document.getElementById('token-use').addEventListener('click', () => {
    token = tokenInput.value.trim();
    tokenInput.value = '';
    if (token) sessionStorage.setItem(tokenKey, token); else sessionStorage.removeItem(tokenKey);
    refresh();
  });
  document.getElementById('token-forget').addEventListener('click', () => {
    token = '';
    sessionStorage.removeItem(tokenKey);
    if (last) render(last);
  });
  if (token) refresh();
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
.state-starting, .state-restarting, .state-backing-off, .state-updating { background: var(--warn); }
.state-unhealthy, .state-failed { background: var(--bad); }
ul.tasks { margin: 0 0 1rem; padding-left: 1.2rem; }
p.token, p.actions { margin: 0 0 .75rem; }
button { font: inherit; margin: 0 .25rem .25rem 0; }
#action-note:empty { display: none; }
@media (max-width: 44rem) {
  thead { display: none; }
  table, tbody, tr, td { display: block; width: auto; }
  tr { border: 1px solid #8886; border-radius: .5rem; margin-bottom: .75rem; padding: .25rem 0; }
  td { border: 0; padding: .2rem .75rem; }
  td::before { content: attr(data-label) ': '; font-weight: 600; color: var(--idle); }
}
)CSS";

constexpr std::array<std::string_view, 12> kLabels = {
    "#",       "Name",       "State",     "PID",
    "Uptime",  "Restarts",   "Last exit", "Last health poll",
    "Address", "Game ports", "Output",    "Actions"};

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
  if (instance.waiting) state += "; " + TaskText(*instance.waiting);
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
  // Filled in by the script once the status token is entered.
  Cell(out, 11, "\u2014");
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

constexpr std::array<InstanceState, 9> kStates = {
    InstanceState::kStarting,   InstanceState::kHealthy,          InstanceState::kUnhealthy,
    InstanceState::kRestarting, InstanceState::kBackingOff,       InstanceState::kStopped,
    InstanceState::kFailed,     InstanceState::kStoppedByRequest, InstanceState::kUpdating};

}  // namespace

std::string RenderStatusJson(const StatusView& view) { return Dump(StatusDocument(view)); }

std::string RenderActionJson(const StatusView& view, std::optional<size_t> instance,
                             std::string_view error) {
  Json out = instance && *instance < view.instances.size()
                 ? InstanceJson(view.instances[*instance], view.now)
                 : StatusDocument(view);
  if (!error.empty()) out["error"] = std::string(error);
  return Dump(out);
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
  out += "<ul class=\"tasks\" id=\"tasks\">";
  for (const std::string& line : TaskLines(view)) {
    fmt::format_to(std::back_inserter(out), "<li>{}</li>", html::Escape(line));
  }
  out += "</ul>";
  // The token stays in this tab's session storage and goes out only as the bearer header of the
  // script's own requests, never as a cookie: no other site can make the browser act.
  out +=
      "<p class=\"token\"><label>Status token <input id=\"token\" type=\"password\" "
      "autocomplete=\"off\"></label> <button id=\"token-use\" type=\"button\">Use</button> "
      "<button id=\"token-forget\" type=\"button\">Forget</button> <span "
      "id=\"token-state\"></span></p><p class=\"actions\" id=\"actions\"></p>"
      "<p id=\"action-note\" role=\"status\"></p>";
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
