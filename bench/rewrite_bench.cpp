// The page step (every step a page with the account menu takes but its polls) against the parse
// alone, on the ~49 KB page
// of the proxy benchmark (the stand-in's /big, which shows the account menu). The switcher is
// rendered from three health checks taken beforehand, so no instance is polled. After the rows,
// the ratio of the whole step to the parse alone is printed (real-time means of the two rows).
//
// `rewrite_bench --peak-mib=N [--pages=K]` instead rewrites K pages of N MiB each through
// RewritePage (with an empty instance list, so nothing is polled) and prints the process's
// resident memory: before, at its peak, and after the pages are gone.

#include <benchmark/benchmark.h>
#include <myhtml/api.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/healthcheck.h"
#include "core/name_registry.h"
#include "front/rewrite/page_rewriter.h"
#include "front/rewrite/switcher.h"
#include "pages.h"
#include "util/html/document.h"

namespace {

using namespace msup;

// The names the polls would have recorded; an empty registry where none were polled.
core::NameRegistry polled_names;
const core::NameRegistry kNoNames;

// The ~49 KB page of the proxy benchmark: the stand-in's /big, made by the stand-in's own page
// code (instance 1 of three, with its name span in every row).
std::string BigPage() {
  standin::PageInfo info;
  info.server_name = "Server 2";
  info.server_id = "bench-1";
  info.port = 8082;
  return standin::BigPage(info);
}

const std::string& Page() {
  static const std::string page = BigPage();
  return page;
}

std::vector<core::HealthCheckResponse> Healthchecks(int count = 3) {
  std::vector<core::HealthCheckResponse> checks(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    checks[i].OK = true;
    checks[i].ServerID = "bench-" + std::to_string(i);
    checks[i].ServerName = "Server " + std::to_string(i + 1);
    checks[i].EventInProgress = i != 0;
    checks[i].NumConnectedDrivers = 4 * i;
    // What the polls would have recorded.
    polled_names.Set("instance " + std::to_string(i), checks[i].ServerID, checks[i].ServerName);
  }
  return checks;
}

constexpr std::string_view kRequestPath = "/big";

// The page step in parts. Parse: the parse alone (the document is dropped in the loop, as the
// step drops it). Walk and Serialise: that part alone, the parse before it and the drop after it
// untimed. Switcher: rendering the fragment from the three health checks. Whole: the step as
// RewritePage runs it, the polls replaced by the health checks taken beforehand.

void BM_Page_Parse(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    auto doc = html::Document::Parse(page);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_Page_Parse);

void BM_Page_Walk(benchmark::State& state) {
  const std::string& page = Page();
  const std::string switcher = front::RenderServerSwitcher(Healthchecks(), 1, kRequestPath);
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = html::Document::Parse(page);
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      break;
    }
    state.ResumeTiming();
    front::RewriteDocument(*doc, 1, &switcher, polled_names);
    state.PauseTiming();
    { html::Document done = std::move(*doc); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Page_Walk);

void BM_Page_Serialise(benchmark::State& state) {
  const std::string& page = Page();
  const std::string switcher = front::RenderServerSwitcher(Healthchecks(), 1, kRequestPath);
  size_t out_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = html::Document::Parse(page);
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      break;
    }
    front::RewriteDocument(*doc, 1, &switcher, polled_names);
    state.ResumeTiming();
    auto out = doc->Serialize();
    out_size = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    { html::Document done = std::move(*doc); }
    state.ResumeTiming();
  }
  state.counters["out_bytes"] = static_cast<double>(out_size);
}
BENCHMARK(BM_Page_Serialise);

void BM_Page_Switcher(benchmark::State& state) {
  const auto checks = Healthchecks();
  for (auto _ : state) {
    auto switcher = front::RenderServerSwitcher(checks, 1, kRequestPath);
    benchmark::DoNotOptimize(switcher);
  }
}
BENCHMARK(BM_Page_Switcher);

// RewritePage for the page, which shows the account menu: every step it runs, in its order, but
// for the polls, whose health checks are taken beforehand: the look for the menu near the page's
// start (on the loop), the switcher rendered from the checks, the page's parse (which stops past
// the nesting limit), the rewriting walk and the serialisation (on a page thread). The page's
// copy (RewritePage gets its own) is not timed.
void BM_Page_Whole(benchmark::State& state) {
  const std::string& page = Page();
  const auto checks = Healthchecks();
  size_t out_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string html = page;
    state.ResumeTiming();
    auto looked = front::LookForAccountMenu(html, front::kMenuLookOnLoop);
    if (!looked || looked->kind != front::PagePass::Kind::kNeedsSwitcher) {
      state.SkipWithError("the page should show its account menu near its start");
      break;
    }
    const std::string switcher = front::RenderServerSwitcher(checks, 1, kRequestPath);
    auto out = front::RewriteWithSwitcher(html, 1, &switcher, polled_names);
    if (!out || out->kind != front::PagePass::Kind::kRewritten) {
      state.SkipWithError(out ? "the page was not rewritten" : out.error().message().c_str());
      break;
    }
    out_size = out->page.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
  state.counters["out_bytes"] = static_cast<double>(out_size);
}
BENCHMARK(BM_Page_Whole);

// The step as it runs with the health monitor (the switcher from the latest answers, put into
// the serialised page as text), with a switcher of 3, 30 and 100 instances: what the instance
// count itself costs a page once no poll is made for it.
void BM_Page_WholeFromMonitor(benchmark::State& state) {
  const std::string& page = Page();
  const auto checks = Healthchecks(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::string html = page;
    state.ResumeTiming();
    auto first = front::RewriteUnlessAccountMenu(html, 1, polled_names);
    if (!first || first->kind != front::PagePass::Kind::kNeedsSwitcher) {
      state.SkipWithError("the page should need its switcher");
      break;
    }
    const std::string switcher = front::RenderServerSwitcher(checks, 1, kRequestPath);
    auto out = front::RewriteWithSwitcherText(html, 1, switcher, polled_names);
    if (!out || out->kind != front::PagePass::Kind::kRewritten) {
      state.SkipWithError(out ? "the page was not rewritten" : out.error().message().c_str());
      break;
    }
    state.counters["out_bytes"] = static_cast<double>(out->page.size());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Page_WholeFromMonitor)->Arg(3)->Arg(30)->Arg(100);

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

// A manager-like results page of about `table_bytes`, for the peak-memory mode.
std::string ManagerPage(size_t table_bytes) {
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
  auto pool = std::make_shared<front::PagePool>(front::PagePoolLimits{.threads = 1});
  for (int i = 0; i < pages; ++i) {
    std::string page = ManagerPage(mib << 20);
    page_size = page.size();
    boost::asio::io_context io;
    core::HealthPolls polls(io.get_executor());
    boost::asio::co_spawn(
        io, front::RewritePage(pool, std::move(page), 1, "/results", none, kNoNames, &polls),
        [&](std::exception_ptr, Result<front::PageOutcome> out) {
          out_size =
              out && out->kind == front::PageOutcome::Kind::kRewritten ? out->page.size() : 0;
        });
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

// The console output, plus the ratio of the whole step to the parse alone at the end: the ratio
// of the two rows' medians over the repetitions (--benchmark_repetitions), CPU time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
      } else if (run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double parse = Median("BM_Page_Parse");
    const double whole = Median("BM_Page_Whole");
    if (parse > 0 && whole > 0) std::printf("page step: whole / parse = %.2fx\n", whole / parse);
  }

 private:
  double Median(const std::string& name) {
    if (auto median = medians_.find(name); median != medians_.end()) return median->second;
    auto found = times_.find(name);
    if (found == times_.end() || found->second.empty()) return 0;
    std::vector<double>& times = found->second;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;  // with --benchmark_report_aggregates_only
};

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
  // One step first, as a server that has served pages has: the thread's idle parse trees have
  // grown their memory pools, so no row's first iteration pays for that.
  {
    std::string html = Page();
    const std::string switcher = front::RenderServerSwitcher(Healthchecks(), 1, kRequestPath);
    auto first = front::RewriteUnlessAccountMenu(html, 1, polled_names);
    if (first && first->kind == front::PagePass::Kind::kNeedsSwitcher) {
      (void)front::RewriteWithSwitcher(html, 1, &switcher, polled_names);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
