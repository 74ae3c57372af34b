// The cost of answering the status paths at 100 instances: copying every instance's status,
// looking up its name, and rendering the metrics text (the JSON and the page beside it). No
// socket is involved: this is the front's whole work for one such request besides sending it.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/instance_status.h"
#include "core/name_registry.h"
#include "front/status/front_metrics.h"
#include "front/status/status_render.h"

namespace {

using namespace msup;

constexpr int kInstances = 100;

// 100 running instances, each polled once, with names in the registry; and a front that has
// served some requests.
struct Fixture {
  Fixture() {
    for (int i = 0; i < kInstances; ++i) {
      cells.push_back(std::make_unique<core::InstanceStatusCell>(
          i, "http://127.0.0.1:" + std::to_string(20000 + i)));
      cells.back()->Started(10000 + i);
      core::HealthPollRecord poll;
      poll.at = core::WallClock::now();
      poll.latency = std::chrono::microseconds(800 + i);
      poll.answered = poll.ok = true;
      poll.server_id = "server-id-" + std::to_string(i);
      cells.back()->Polled(poll);
      names.Set("instance " + std::to_string(i), poll.server_id, "Server " + std::to_string(i + 1));
    }
    for (int i = 0; i < 1000; ++i) {
      metrics.RequestServed(200 + (i % 4) * 100, std::chrono::microseconds(i * 37));
    }
  }

  // What StatusPages::Read does for each request.
  front::StatusView Read() const {
    front::StatusView view;
    view.now = core::WallClock::now();
    view.instances.reserve(cells.size());
    for (const auto& cell : cells) {
      front::InstanceView instance{cell->Snapshot(), {}};
      instance.name = names.Lookup(instance.status.server_id).value_or("");
      view.instances.push_back(std::move(instance));
    }
    view.front = metrics.Read();
    return view;
  }

  std::vector<std::unique_ptr<core::InstanceStatusCell>> cells;
  core::NameRegistry names;
  front::FrontMetrics metrics;
};

const Fixture& Shared() {
  static const Fixture fixture;
  return fixture;
}

void BM_Metrics100(benchmark::State& state) {
  const Fixture& fixture = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = front::RenderMetrics(fixture.Read());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Metrics100)->Unit(benchmark::kMicrosecond);

void BM_StatusJson100(benchmark::State& state) {
  const Fixture& fixture = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(front::RenderStatusJson(fixture.Read()));
}
BENCHMARK(BM_StatusJson100)->Unit(benchmark::kMicrosecond);

void BM_StatusPage100(benchmark::State& state) {
  const Fixture& fixture = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(front::RenderStatusPage(fixture.Read()));
}
BENCHMARK(BM_StatusPage100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
