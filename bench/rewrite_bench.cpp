// Page rewriting against parsing alone, on a ~50 KB manager-like page that shows the account
// menu. The switcher is rendered from three health checks taken beforehand, so no instance is
// polled: the figures are parse + find + render + walk + insert + serialise.

#include <benchmark/benchmark.h>
#include <myhtml/api.h>

#include <string>
#include <vector>

#include "core/healthcheck.h"
#include "core/name_registry.h"
#include "front/rewrite/page_rewriter.h"
#include "front/rewrite/switcher.h"
#include "util/html/document.h"

namespace {

using namespace msup;

std::string ManagerPage() {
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
  for (int i = 0; page.size() < 50 * 1024; ++i) {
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
    core::ServerNames().Set(checks[i].ServerID, checks[i].ServerName);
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
    front::RewriteDocument(*doc, 1, &switcher);
    auto out = doc->Serialize();
    out_size = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
  state.counters["out_bytes"] = static_cast<double>(out_size);
}
BENCHMARK(BM_RewritePipeline);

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

}  // namespace

BENCHMARK_MAIN();
