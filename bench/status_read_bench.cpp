// The setup page's status read ("/status": `Runtime::StatusSnapshot` and the
// encoding of the answer) for a site of 1,000 assignments, each read a few
// times into a real `Outbox` in a temporary directory, so that every
// assignment has a polling history, counters and a latest observation.
//
//   BM_StatusRead               reads with nothing changed in between
//   BM_StatusReadAfterAcquisition  one new acquisition (outside the timing)
//                               before each read, as when collection runs
//
// Times are the reading thread's CPU time, which other load on the
// computer moves little. The baseline, measured in the same run, is the
// encoding of the latest observations alone (a copy of the map under the
// lock and its encoding): the bulk of the answer, which no read can avoid.
// "per_baseline" is each read's CPU time ÷ that baseline.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "collector/runtime/runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using sc::testing::RuntimeHarness;

constexpr int kAssignments = 1000;
constexpr int kRounds = 3;

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Site {
  RuntimeHarness h;
  std::vector<sc::Assignment> list;
  double baseline = 0;  // CPU seconds of one encoding of the observations

  Site() {
    h.TrustClock();
    for (int i = 0; i < kAssignments; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "genset-%04d", i);
      list.push_back(sc::testing::ControllerAssignment(id, 1502 + i % 10, 10));
    }
    h.Configure(list);
    for (int round = 0; round < kRounds; ++round) {
      h.Pass();
      h.time.Advance(10s);
      h.TrustClock();
    }
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
      const double start = ThreadSeconds();
      sc::LatestObservations devices;
      {
        std::lock_guard lock(h.rt->mu);
        devices = h.rt->devices;
      }
      std::string body;
      body.reserve(4 << 20);  // as the route does: one allocation, no regrowth
      sc::json::EncodeTo(body, devices);
      benchmark::DoNotOptimize(body);
      best = std::min(best, ThreadSeconds() - start);
    }
    baseline = best;
  }
};

Site& TheSite() {
  static Site site;
  return site;
}

void Read(Site& site, size_t& bytes) {
  auto status = site.h.rt->StatusSnapshot(sc::Context::Background());
  if (!status) std::abort();
  std::string body;
  body.reserve(bytes * 9 / 8 + 4096);
  sc::json::EncodeTo(body, *status);
  bytes = body.size();
  benchmark::DoNotOptimize(body);
}

void Report(benchmark::State& state, Site& site, double cpu, size_t bytes) {
  const double perRead = cpu / static_cast<double>(state.iterations());
  state.counters["read_ms"] = perRead * 1000;
  state.counters["baseline_ms"] = site.baseline * 1000;
  state.counters["per_baseline"] = perRead / site.baseline;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_StatusRead(benchmark::State& state) {
  Site& site = TheSite();
  size_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = ThreadSeconds();
    Read(site, bytes);
    cpu += ThreadSeconds() - start;
  }
  Report(state, site, cpu, bytes);
}

void BM_StatusReadAfterAcquisition(benchmark::State& state) {
  Site& site = TheSite();
  size_t bytes = 0;
  double cpu = 0;
  size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!site.h.rt->record(sc::Context::Background(), site.list[next++ % site.list.size()])) std::abort();
    state.ResumeTiming();
    const double start = ThreadSeconds();
    Read(site, bytes);
    cpu += ThreadSeconds() - start;
  }
  Report(state, site, cpu, bytes);
}

BENCHMARK(BM_StatusRead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StatusReadAfterAcquisition)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
