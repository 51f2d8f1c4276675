// Encoding a complete 55-metric observation: the canonical encoder against
// nlohmann-json's dump() of the same document, in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "protocol/telemetry.h"
#include "timing.h"
#include "typical_observation.h"

namespace sc {
namespace {

Observation FullObservation() {
  Observation o = bench::TypicalObservation();
  o.Data.AlarmFlags = {"low_oil_pressure"};
  return o;
}

nlohmann::json AsDocument(const Observation& o) {
  // The same document built for nlohmann: parse the canonical text once.
  return nlohmann::json::parse(json::Encode(o));
}

void BM_CanonicalEncoder(benchmark::State& state) {
  const Observation o = FullObservation();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new string is built in each iteration, as dump() does on the other side, so both figures
    // include the allocation.
    std::string out = json::Encode(o);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The last size stands for all iterations because the input never changes: 1,000 iterations of
  // 2,000 bytes count as 2,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalEncoder);

void BM_NlohmannDump(benchmark::State& state) {
  // Built before the loop, so parsing is not timed; only writing out the finished tree is.
  const nlohmann::json doc = AsDocument(FullObservation());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump);

// Reports time(canonical) / time(nlohmann) measured back to back.
void PrintRatio() {
  const Observation o = FullObservation();
  const nlohmann::json doc = AsDocument(o);
  auto time = [](auto&& fn) { return bench::NanosPerCall(20000, [&] { benchmark::DoNotOptimize(fn()); }); };
  // The start value is larger than a real timing, so the first round replaces it. The least of
  // five rounds is kept, and the two sides alternate so that a passing load on the machine does
  // not fall on one alone.
  double canonical = 1e300, baseline = 1e300;
  for (int round = 0; round < 5; ++round) {
    canonical = std::min(canonical, time([&] { return json::Encode(o); }));
    baseline = std::min(baseline, time([&] { return doc.dump(); }));
  }
  fmt::print("observation encode: canonical {:.0f} ns, nlohmann dump {:.0f} ns, time ratio {:.2f} (target <= 1.00)\n",
             canonical, baseline, canonical / baseline);
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // This takes its own measurements, so the ratio is printed even when a filter leaves out the
  // registered benchmarks.
  sc::PrintRatio();
  benchmark::Shutdown();
  return 0;
}
