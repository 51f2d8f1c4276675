// Encoding a complete 55-metric observation: the canonical encoder against
// nlohmann-json's dump() of the same document, in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "protocol/telemetry.h"

namespace sc {
namespace {

Observation FullObservation() {
  Observation o;
  o.ID = "0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2c";
  o.CollectorID = "assignment-0001";
  o.ConfigRevision = 12;
  o.AcquisitionStartedAt = ParseRFC3339("2026-12-15T11:00:00.123456789Z").value();
  o.AcquiredAt = ParseRFC3339("2026-12-15T11:00:00.356Z").value();
  o.ClockSynchronized = true;
  o.Complete = true;
  o.Data.DeviceID = "device-0001";
  o.Data.DeviceName = "Genset 1 <north>";
  o.Data.Online = true;
  o.Data.Running = true;
  o.Data.Status = "running";
  o.Data.AlarmCount = 2;
  o.Data.Alarms = {"DEIF alarm address 1010", "DEIF alarm address 2040"};
  o.Data.AlarmStateComplete = true;
  o.Data.RawAlarmIDs = {1010, 2040};
  o.Data.AlarmFlags = {"low_oil_pressure"};
  for (int i = 0; i < 55; ++i) {
    const std::string name = fmt::format("metric_{:02d}_value", i);
    if (i % 11 == 0)
      o.Data.Metrics[name] = std::nullopt;
    else
      o.Data.Metrics[name] = 230.0 + i * 0.137;
  }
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
    std::string out = json::Encode(o);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalEncoder);

void BM_NlohmannDump(benchmark::State& state) {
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
  auto time = [](auto&& fn) {
    const int n = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(fn());
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
  };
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
  sc::PrintRatio();
  benchmark::Shutdown();
  return 0;
}
