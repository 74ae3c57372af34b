// Page rewriting against parsing alone, on a ~50 KB manager-like page that shows the account
// menu. The switcher is rendered from three health checks taken beforehand, so no instance is
// polled: the figures are parse + find + render + walk + insert + serialise.
//
// `rewrite_bench --peak-mib=N [--pages=K]` instead rewrites K pages of N MiB each through
// RewritePage (with an empty instance list, so nothing is polled) and prints the process's
// resident memory: before, at its peak, and after the pages are gone.

#include <benchmark/benchmark.h>
#include <myhtml/api.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/healthcheck.h"
#include "core/name_registry.h"
#include "front/rewrite/page_rewriter.h"
#include "front/rewrite/switcher.h"
#include "util/html/document.h"

namespace {

using namespace msup;

// The names the polls would have recorded; an empty registry where none were polled.
core::NameRegistry polled_names;
const core::NameRegistry kNoNames;

std::string ManagerPage(size_t table_bytes = 50 * 1024) {
  std::string page =
      R"(<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">)"
      R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"
      R"(<title>Results - Racedesk</title><link rel="stylesheet" href="/static/css/manager.css">)"
      R"(<script src="/static/js/manager.js"></script></head><body>)"
      R"(<nav class="navbar navbar-expand-lg navbar-dark bg-dark"><a class="navbar-brand" href="/">)"
      R"(Racedesk</a><div class="collapse navbar-collapse" id="navbarNav"><ul class="navbar-nav">)"
      R"(<li class="nav-item"><a class="nav-link" href="/events">Events</a></li>)"
      R"(<li class="nav-item"><a class="nav-link" href="/championships">Championships</a></li>)"
      R"(<li class="nav-item active"><a class="nav-link" href="/results">Results</a></li></ul>)"
      R"(<ul class="navbar-nav ml-auto"><li class="nav-item dropdown" id="user-account-dropdown">)"
      R"(<a class="nav-link dropdown-toggle" href="#" data-toggle="dropdown">admin</a>)"
      R"(<div class="dropdown-menu"><a class="dropdown-item" href="/accounts">Accounts</a>)"
      R"(<a class="dropdown-item" href="/logout">Log out</a></div></li></ul></div></nav>)"
      R"(<main class="container"><h1>Results</h1><form method="get" action="/results">)"
      R"(<input type="search" name="q" placeholder="Search" class="form-control"></form>)"
      R"(<table class="table table-striped"><thead><tr><th>Date</th><th>Track</th>)"
      R"(<th>Session</th><th>Server</th><th></th></tr></thead><tbody>)";
  for (int i = 0; page.size() < table_bytes; ++i) {
    page += "<tr><td>2026-12-" + std::to_string(1 + i % 28) + " 19:" + std::to_string(10 + i % 50) +
            "</td><td>Spa-Francorchamps &amp; layout " + std::to_string(i % 4) +
            "</td><td class=\"text-muted\">Race</td><td><span " + "data-server-id=\"bench-" +
            std::to_string(i % 3) + "\">bench-" + std::to_string(i % 3) +
            "</span></td><td><a class=\"btn btn-sm btn-primary\" " + "href=\"/results/download/" +
            std::to_string(i) + ".json\">Download</a></td></tr>\n";
  }
  page += R"(</tbody></table></main><footer class="text-center"><small>&copy; Racedesk</small>)"
          R"(</footer><script>$(function () { $('[data-toggle="tooltip"]').tooltip(); });</script>)"
          R"(</body></html>)";
  return page;
}

const std::string& Page() {
  static const std::string page = ManagerPage();
  return page;
}

std::vector<core::HealthCheckResponse> Healthchecks() {
  std::vector<core::HealthCheckResponse> checks(3);
  for (int i = 0; i < 3; ++i) {
    checks[i].OK = true;
    checks[i].ServerID = "bench-" + std::to_string(i);
    checks[i].ServerName = "Server " + std::to_string(i + 1);
    checks[i].EventInProgress = i != 0;
    checks[i].NumConnectedDrivers = 4 * i;
    // What the polls would have recorded.
    polled_names.Set(checks[i].ServerID, checks[i].ServerName);
  }
  return checks;
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    auto doc = html::Document::Parse(page);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ParseOnly);

void BM_RewritePipeline(benchmark::State& state) {
  const std::string& page = Page();
  const auto checks = Healthchecks();
  size_t out_size = 0;
  for (auto _ : state) {
    auto doc = html::Document::Parse(page);
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      break;
    }
    std::string switcher;
    if (front::HasAccountMenu(*doc)) switcher = front::RenderServerSwitcher(checks, 1, "/results");
    front::RewriteDocument(*doc, 1, &switcher, polled_names);
    auto out = doc->Serialize();
    out_size = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
  state.counters["out_bytes"] = static_cast<double>(out_size);
}
BENCHMARK(BM_RewritePipeline);

// The pipeline as RewritePage runs it for a page with the account menu: the first parse only
// finds the menu and is dropped before the polls, and the page is parsed again after them.
void BM_RewriteWithReparse(benchmark::State& state) {
  const std::string& page = Page();
  const auto checks = Healthchecks();
  for (auto _ : state) {
    bool menu = false;
    {
      auto first = html::Document::Parse(page);
      menu = first && front::HasAccountMenu(*first);
    }
    auto doc = html::Document::Parse(page);
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      break;
    }
    std::string switcher;
    if (menu) switcher = front::RenderServerSwitcher(checks, 1, "/results");
    front::RewriteDocument(*doc, 1, &switcher, polled_names);
    auto out = doc->Serialize();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_RewriteWithReparse);

// For comparison: the parse on a tree made and destroyed per call, which is what the
// per-thread tree reuse in util/html avoids.
void BM_ParseFreshTree(benchmark::State& state) {
  const std::string& page = Page();
  myhtml_t* parser = myhtml_create();
  myhtml_init(parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  for (auto _ : state) {
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, parser);
    myhtml_parse(tree, MyENCODING_UTF_8, page.data(), page.size());
    benchmark::DoNotOptimize(tree);
    myhtml_tree_destroy(tree);
  }
  myhtml_destroy(parser);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ParseFreshTree);

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

int PeakMain(size_t mib, int pages) {
  const long before = StatusKiB("VmRSS");
  size_t page_size = 0;
  size_t out_size = 0;
  const core::InstanceList none;
  for (int i = 0; i < pages; ++i) {
    std::string page = ManagerPage(mib << 20);
    page_size = page.size();
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, front::RewritePage(std::move(page), 1, "/results", none, kNoNames),
        [&](std::exception_ptr, Result<std::string> out) { out_size = out ? out->size() : 0; });
    io.run();
  }
  const long peak = StatusKiB("VmHWM");
  const long after = StatusKiB("VmRSS");
  std::printf("pages: %d of %.1f MiB (output %.1f MiB)\n", pages, page_size / 1048576.0,
              out_size / 1048576.0);
  std::printf("RSS before: %.1f MiB, peak: %.1f MiB, after: %.1f MiB\n", before / 1024.0,
              peak / 1024.0, after / 1024.0);
  std::printf("peak above start: %.1fx the page size\n",
              (peak - before) * 1024.0 / static_cast<double>(page_size));
  return out_size > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t peak_mib = 0;
  int pages = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--peak-mib=", 11) == 0)
      peak_mib = std::strtoul(argv[i] + 11, nullptr, 10);
    if (std::strncmp(argv[i], "--pages=", 8) == 0) pages = std::atoi(argv[i] + 8);
  }
  if (peak_mib > 0) return PeakMain(peak_mib, pages);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
