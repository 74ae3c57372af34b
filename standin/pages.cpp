#include "pages.h"

#include <fmt/format.h>

#include "util/html/escape.h"

namespace msup::standin {
namespace {

// Bootstrap-like look without any external file: the navigation bar, dropdown menus, and the
// classes that the supervisor's server switcher uses (multiserver entries, status colours).
constexpr std::string_view kStyle = R"css(
*{box-sizing:border-box}
body{margin:0;font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;color:#212529;background:#f4f5f7}
a{color:#0b6bcb}
.navbar{display:flex;align-items:center;gap:1rem;padding:.5rem 1rem;background:#1f2933;color:#fff}
.navbar-brand{color:#fff;font-weight:700;text-decoration:none;font-size:1.1rem}
.navbar-nav{display:flex;align-items:center;list-style:none;margin:0;padding:0;gap:.25rem;flex:1}
.navbar-nav .nav-item{position:relative}
.navbar-nav .dropdown{margin-left:auto}
.navbar-nav .dropdown~.dropdown{margin-left:0}
.nav-link{display:block;padding:.4rem .7rem;color:#cbd2d9;text-decoration:none;border-radius:4px}
.nav-link:hover,.nav-link.active{color:#fff;background:#323f4b}
.dropdown-toggle::after{content:"";display:inline-block;margin-left:.35em;vertical-align:.2em;border-top:.3em solid;border-left:.3em solid transparent;border-right:.3em solid transparent}
.dropdown-menu{display:none;position:absolute;top:100%;left:0;z-index:1000;min-width:12rem;margin-top:.25rem;padding:.4rem 0;background:#fff;color:#212529;border:1px solid rgba(0,0,0,.15);border-radius:6px;box-shadow:0 .5rem 1rem rgba(0,0,0,.18)}
.dropdown-menu.show{display:block}
.dropdown-menu-right{left:auto;right:0}
.dropdown-item,.dropdown-menu a{display:block;padding:.35rem 1rem;color:#212529;text-decoration:none;white-space:nowrap}
.dropdown-item:hover,.dropdown-menu a:hover{background:#eef1f4}
.dropdown-divider{height:0;margin:.4rem 0;border-top:1px solid #e4e7eb}
.multiserver-dropdown{min-width:18rem;padding:.25rem 0}
.dropdown-menu a.multiserver{padding:.55rem .9rem;border-left:4px solid transparent}
.dropdown-menu a.multiserver+a.multiserver{border-top:1px solid #eef1f4}
.multiserver.border-success,.border-success{border-color:#28a745!important}
.multiserver.border-success{background:#effaf1}
.meta{display:flex;align-items:center;gap:.8rem}
.meta .icon{flex:0 0 2.5rem;text-align:center}
.meta .description{min-width:0}
.meta .name{font-weight:600;overflow:hidden;text-overflow:ellipsis}
.meta .status{font-size:.85rem}
.meta .players{font-size:.8rem;color:#616e7c}
.text-danger{color:#dc3545!important}
.text-warning{color:#d39e00!important}
.text-info{color:#17a2b8!important}
.text-success{color:#28a745!important}
.text-muted{color:#7b8794}
.fas{display:inline-block;font-style:normal;line-height:1;vertical-align:-.125em}
.fas::before{content:"";display:inline-block;width:1em;height:1em}
.fa-server::before{border-radius:2px;background:repeating-linear-gradient(currentColor 0 .26em,transparent .26em .37em)}
.fa-user::before{border-radius:50%;background:radial-gradient(circle at 50% 32%,currentColor 0 .2em,transparent .21em),radial-gradient(ellipse at 50% 100%,currentColor 0 .42em,transparent .43em)}
.fa-2x{font-size:2em}
.container{max-width:960px;margin:1.5rem auto;padding:0 1rem}
.card{background:#fff;border:1px solid #e4e7eb;border-radius:8px;padding:1rem 1.25rem;margin-bottom:1rem}
table{width:100%;border-collapse:collapse;background:#fff}
th,td{text-align:left;padding:.4rem .6rem;border-bottom:1px solid #e4e7eb}
th{background:#f0f2f5}
code{font-size:.9em;background:#eef1f4;padding:0 .25em;border-radius:3px}
.badge{display:inline-block;padding:.1rem .5rem;border-radius:1rem;font-size:.8rem;background:#e4e7eb}
footer{margin:2rem 0 1rem;text-align:center;color:#616e7c;font-size:.85rem}
)css";

// Opens the sibling menu of any dropdown toggle, including toggles inserted into the page after
// it was built; a click elsewhere or Escape closes open menus.
constexpr std::string_view kDropdownScript = R"js(
(function () {
  function closeAll(except) {
    document.querySelectorAll('.dropdown-menu.show').forEach(function (menu) {
      if (menu === except) return;
      menu.classList.remove('show');
      var toggle = menu.parentElement && menu.parentElement.querySelector('[data-toggle="dropdown"]');
      if (toggle) toggle.setAttribute('aria-expanded', 'false');
    });
  }
  document.addEventListener('click', function (e) {
    var toggle = e.target.closest('.dropdown-toggle[data-toggle="dropdown"]');
    if (toggle) {
      e.preventDefault();
      var menu = toggle.parentElement.querySelector(':scope > .dropdown-menu');
      if (!menu) return;
      closeAll(menu);
      var open = menu.classList.toggle('show');
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      return;
    }
    if (!e.target.closest('.dropdown-menu')) closeAll(null);
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') closeAll(null);
  });
})();
)js";

// Shows the updates of the /api/live WebSocket on the home page, reconnecting when it drops.
constexpr std::string_view kLiveScript = R"js(
window.addEventListener('load', function () {
  var box = document.getElementById('live');
  if (!box || !window.WebSocket) return;
  var state = box.querySelector('.live-state');
  var time = box.querySelector('.live-time');
  var list = box.querySelector('.live-drivers');
  function connect() {
    var scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    var ws = new WebSocket(scheme + '//' + location.host + '/api/live' + location.search);
    ws.onopen = function () { state.textContent = 'connected'; state.className = 'live-state text-success'; };
    ws.onmessage = function (m) {
      var d = JSON.parse(m.data);
      time.textContent = d.time + ' on ' + d.server;
      list.textContent = '';
      (d.drivers || []).forEach(function (driver) {
        var li = document.createElement('li');
        li.textContent = driver.name + ': lap ' + driver.lap + ', position ' + driver.position;
        list.appendChild(li);
      });
      if (!d.drivers || !d.drivers.length) {
        var li = document.createElement('li');
        li.className = 'text-muted';
        li.textContent = 'No drivers connected';
        list.appendChild(li);
      }
    };
    ws.onclose = function () {
      state.textContent = 'disconnected, retrying';
      state.className = 'live-state text-danger';
      setTimeout(connect, 3000);
    };
  }
  connect();
});
)js";

// Returns finished markup with both values already escaped, so callers insert it as it is;
// escaping it again would show the tags as text. The identifier stays in the attribute even when
// the visible text is replaced.
std::string NameSpan(const std::string& server_id, const std::string& name) {
  return fmt::format(R"(<span data-server-id="{}">{}</span>)", HtmlEscape(server_id),
                     HtmlEscape(name));
}

// Highlights the link when href equals active exactly, so a page below /results has to pass
// "/results" itself to mark that entry. Both href and label go in unescaped, which suits the fixed
// texts that Layout passes.
std::string NavLink(std::string_view href, std::string_view label, std::string_view active) {
  return fmt::format(R"(<li class="nav-item"><a class="nav-link{}" href="{}">{}</a></li>)",
                     href == active ? " active" : "", href, label);
}

// The whole document around `content`; `active` is the navigation link to highlight.
std::string Layout(const PageInfo& info, std::string_view title, std::string_view active,
                   std::string_view content, std::string_view extra_script = {}) {
  std::string page;
  // The extra 8192 bytes allow for the style, navigation and scripts around the content. This just
  // saves reallocations; a longer page still grows as needed.
  page.reserve(content.size() + 8192);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // A title element holds text alone, so the name is escaped here without NameSpan, whose tags
  // would appear literally in the browser's tab.
  page += fmt::format("<title>{} - {}</title>\n", HtmlEscape(title), HtmlEscape(info.server_name));
  page += "<style>";
  // Appended rather than passed through fmt::format as a format string, because the braces of the
  // CSS rules would be read as replacement fields. The same holds for the scripts further down.
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<nav class=\"navbar\">\n";
  page += "<a class=\"navbar-brand\" href=\"/\">Racedesk</a>\n<ul class=\"navbar-nav mr-auto\">\n";
  page += NavLink("/", "Home", active) + "\n";
  page += NavLink("/events", "Events", active) + "\n";
  page += NavLink("/results", "Results", active) + "\n";
  // The link and its menu must stay children of the same list item: kDropdownScript looks for the
  // menu directly under the toggle's parent. It also needs both the dropdown-toggle class and the
  // data-toggle attribute to recognise the link.
  page += R"(<li id="user-account-dropdown" class="nav-item dropdown">
<a class="nav-link dropdown-toggle" href="#" id="navBarAccountDropdown" role="button" data-toggle="dropdown" aria-haspopup="true" aria-expanded="false"><i class="fas fa-user"></i> admin</a>
<div class="dropdown-menu dropdown-menu-right" aria-labelledby="navBarAccountDropdown">
<a class="dropdown-item" href="/">Signed in as admin</a>
<div class="dropdown-divider"></div>
<a class="dropdown-item" href="/events">My events</a>
<a class="dropdown-item" href="/results">My results</a>
</div>
</li>
</ul>
</nav>
<div class="container">
)";
  page += fmt::format("<h1>{} &middot; {}</h1>\n", HtmlEscape(title),
                      NameSpan(info.server_id, info.server_name));
  // Inserted unescaped, since it is markup; the page functions must have escaped the values inside
  // it.
  page += content;
  page += fmt::format(
      "<footer>Racedesk stand-in on {} &middot; port {} &middot; ServerID <code>{}</code>"
      "</footer>\n</div>\n",
      NameSpan(info.server_id, info.server_name), info.port, HtmlEscape(info.server_id));
  page += "<script>";
  page += kDropdownScript;
  // Shares one script element with kDropdownScript and runs after it. It is empty for the pages
  // that pass no script of their own.
  page += extra_script;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

// The first matching flag wins: a stopped event is text-danger whatever else is set, and a running
// one with both championship and race_weekend set is text-warning. The practice flag has no
// influence on the colour. EventDescription tests the flags in the same order, so keep the two in
// step or the colour will contradict the words.
std::string EventClass(const EventState& event) {
  if (!event.in_progress) return "text-danger";
  if (event.championship) return "text-warning";
  if (event.race_weekend) return "text-info";
  return "text-success";
}

// The instance that recorded a result, which may be another one than this; the supervisor puts
// the instance's name in place of the identifier.
std::string RecordedOn(const PageInfo& info, const ResultFile& result) {
  // A file without a ServerID leaves recorded_by empty and is counted as this instance's own, so
  // it shows the local name.
  if (result.recorded_by.empty() || result.recorded_by == info.server_id) {
    return NameSpan(info.server_id, info.server_name);
  }
  // The other instance's name is not known here, so its identifier serves as both the attribute
  // and the visible text.
  return NameSpan(result.recorded_by, result.recorded_by);
}

// Numbers the rows from 1 in the order in which the file lists them, without sorting by time.
// Times are shown as the text that was read, so a numeric lap of 83456 appears as "83456" and not
// as minutes and seconds. Missing values leave empty cells.
std::string ResultsTable(const ResultFile& result) {
  std::string table =
      "<table>\n<tr><th>#</th><th>Driver</th><th>Car</th><th>Best lap</th>"
      "<th>Total time</th></tr>\n";
  int position = 0;
  for (const auto& row : result.rows) {
    table += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                         ++position, HtmlEscape(row.driver), HtmlEscape(row.car),
                         HtmlEscape(row.best_lap), HtmlEscape(row.total_time));
  }
  table += "</table>\n";
  return table;
}

}  // namespace

std::string HtmlEscape(std::string_view text) { return html::Escape(text); }

// Championship takes precedence over race weekend, and "Event" covers a running event with neither
// flag. Practice is added to whichever was chosen: race_weekend with practice gives "Race Weekend
// Practice in Progress", and practice alone gives "Event Practice in Progress". When nothing is
// running the other flags are ignored.
std::string EventDescription(const EventState& event) {
  if (!event.in_progress) return "No event running";
  std::string text = event.championship   ? "Championship"
                     : event.race_weekend ? "Race Weekend"
                                          : "Event";
  if (event.practice) text += " Practice";
  return text + " in Progress";
}

// The status row is fixed when the page is built, while the live card is filled in by kLiveScript
// after loading. That script looks up the id "live" and the classes live-state, live-time and
// live-drivers, so renaming one here without the script stops the updates. The word "connecting"
// stays until the socket opens or closes.
std::string HomePage(const PageInfo& info) {
  std::string content = fmt::format(
      R"(<div class="card">
<p>This is the web manager of one race server.</p>
<table>
<tr><th>Server name</th><td>{}</td></tr>
<tr><th>Port</th><td>{}</td></tr>
<tr><th>ServerID</th><td><code>{}</code></td></tr>
<tr><th>Status</th><td class="{}">{}</td></tr>
</table>
</div>
<div class="card" id="live">
<h2>Live timing <small class="live-state text-muted">connecting</small></h2>
<p class="live-time text-muted"></p>
<ul class="live-drivers"></ul>
</div>
)",
      NameSpan(info.server_id, info.server_name), info.port, HtmlEscape(info.server_id),
      EventClass(info.event), HtmlEscape(EventDescription(info.event)));
  return Layout(info, "Home", "/", content, kLiveScript);
}

// Shows the heading in both cases, and the driver count and flags just for a running event;
// otherwise a hint takes their place.
std::string EventsPage(const PageInfo& info) {
  const EventState& event = info.event;
  std::string content = fmt::format("<div class=\"card\">\n<h2 class=\"{}\">{}</h2>\n",
                                    EventClass(event), HtmlEscape(EventDescription(event)));
  if (event.in_progress) {
    // The plural ending depends on the count being exactly 1: "1 driver connected.", but "0
    // drivers connected." and "2 drivers connected."
    content += fmt::format("<p>{} driver{} connected.</p>\n", event.drivers,
                           event.drivers == 1 ? "" : "s");
    content += "<ul>\n";
    // Lists the three flags independently, unlike the heading, which names one kind of event. A
    // championship practice therefore shows "yes" for both Championship and Practice session, and
    // "no" for Race weekend.
    for (const auto& [flag, label] : {std::pair{event.championship, "Championship"},
                                      std::pair{event.race_weekend, "Race weekend"},
                                      std::pair{event.practice, "Practice session"}}) {
      content +=
          fmt::format("<li>{}: <span class=\"badge\">{}</span></li>\n", label, flag ? "yes" : "no");
    }
    content += "</ul>\n";
  } else {
    content +=
        "<p class=\"text-muted\">Start a custom race or a championship to open the "
        "server.</p>\n";
  }
  content += "</div>\n";
  return Layout(info, "Events", "/events", content);
}

// Keeps the order of the given list, which ListResults sorts by name. An empty list gives a short
// notice instead of a table with nothing but headings.
std::string ResultsPage(const PageInfo& info, const std::vector<ResultFile>& results) {
  std::string content = "<div class=\"card\">\n";
  if (results.empty()) {
    content += "<p class=\"text-muted\">No results yet.</p>\n";
  } else {
    content += "<table>\n<tr><th>Result</th><th>Size</th><th>Recorded on</th></tr>\n";
    for (const auto& result : results) {
      // Numbered fields let the escaped name serve as both link target and link text. Numbered and
      // automatic fields cannot be mixed in one format string, so a new column needs a number too.
      // RecordedOn already returns markup and is not escaped again.
      content += fmt::format(
          "<tr><td><a href=\"/results/{0}\">{0}</a></td><td>{1} bytes</td><td>{2}</td></tr>\n",
          HtmlEscape(result.name), result.size, RecordedOn(info, result));
    }
    content += "</table>\n";
  }
  content += "</div>\n";
  return Layout(info, "Results", "/results", content);
}

// Passes "/results" to Layout, so the Results link is highlighted although the page has an address
// of its own.
std::string ResultPage(const PageInfo& info, const ResultFile& result) {
  // The type and track bring their own separators, so a missing one leaves no stray dot or "at".
  // With 2048 bytes, type RACE and track spa the line reads "2048 bytes · RACE at spa · recorded
  // on" and the name; with neither it goes straight from the size to the recorder.
  std::string content = fmt::format(
      "<div class=\"card\">\n<h2>{}</h2>\n<p>{} bytes{}{} &middot; recorded on {}</p>\n",
      HtmlEscape(result.name), result.size,
      result.type.empty() ? "" : " &middot; " + HtmlEscape(result.type),
      result.track.empty() ? "" : " at " + HtmlEscape(result.track), RecordedOn(info, result));
  // A file whose content is no JSON object, or that has no usable rows, gets the summary line
  // without an empty table.
  if (!result.rows.empty()) content += ResultsTable(result);
  content += "</div>\n";
  return Layout(info, "Result", "/results", content);
}

// Makes up its rows from the row number alone, with no clock or random source, so the same
// PageInfo gives the same bytes on every call.
std::string BigPage(const PageInfo& info) {
  constexpr size_t kTargetBytes = 44 * 1024;  // the table; the whole page is about 50 KB
  static constexpr std::string_view kCars[] = {"ks_mazda_mx5_cup", "bmw_m3_e30",
                                               "ks_porsche_911_gt3_r_2016", "ferrari_458_gt2",
                                               "ks_audi_r8_lms"};
  std::string table =
      "<table>\n<tr><th>#</th><th>Driver</th><th>Car</th><th>Best lap</th><th>Laps</th>"
      "<th>Recorded on</th></tr>\n";
  // Built once before the loop because the text is the same in every row.
  std::string span = NameSpan(info.server_id, info.server_name);
  // The size is tested before a row is added, so the table passes the target by at most one row
  // and the closing tag. The number of rows is not fixed: a longer server name makes each row
  // longer and so needs fewer of them.
  for (int row = 1; table.size() < kTargetBytes; ++row) {
    // Spreads the lap times over 92000 to 100999 milliseconds. Row 1 gives 92000 + 7919 = 99919,
    // shown as 1:39.919; row 2 gives 92000 + 15838 % 9000 = 98838, shown as 1:38.838. As 7919 and
    // 9000 have no common factor, a time does not recur within 9000 rows.
    int millis = 92000 + (row * 7919) % 9000;
    // The seconds and milliseconds are padded with zeros, so 5 milliseconds read ".005" and not
    // ".5". Cars repeat after five rows, starting with the second entry because row begins at 1,
    // and laps run from 10 to 29.
    table += fmt::format(
        "<tr><td>{}</td><td>Driver {}</td><td>{}</td><td>{}:{:02}.{:03}</td><td>{}</td><td>{}</td>"
        "</tr>\n",
        row, row, kCars[row % std::size(kCars)], millis / 60000, millis / 1000 % 60, millis % 1000,
        10 + row % 20, span);
  }
  table += "</table>\n";
  return Layout(info, "Lap records", "/results", "<div class=\"card\">\n" + table + "</div>\n");
}

}  // namespace msup::standin
