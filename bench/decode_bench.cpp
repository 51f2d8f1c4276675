// Cost of one full acquisition of a 1.38 controller: register map through
// Collect to the observation's JSON, against the register reads alone
// (the same in-memory reader, no decoding) as the baseline.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "collector/profile/collect.h"
#include "protocol/deif_profiles.h"
#include "testing/fake_register_reader.h"

namespace sc {
namespace {

Assignment benchAssignment() {
  Assignment a;
  a.CollectorID = "collector-bench";
  a.Name = "Genset bench";
  a.ConfigRevision = 1;
  a.PollIntervalSeconds = 1;
  // BM_ReadsOnly takes its spans from these settings, so Variant must stay the same as the one
  // fillRegisters passes to readPlan.
  a.Settings = Settings{.SiteCollectorID = "site",
                        .GatewayID = "gateway",
                        .Channel = "channel",
                        .Host = "192.0.2.1",
                        .Port = 502,
                        .Transport = "modbus_tcp",
                        .UnitID = 1,
                        .Profile = std::string(kProfileY),
                        .Firmware = "1.38.0",
                        .Variant = "GEN-H",
                        .EngineeringUnits = "imperial",
                        .Commissioned = true,
                        .DeviceID = "device-bench"};
  return a;
}

// A running controller with every register of the plan set, every metric
// valid, a few alarm bits and three active alarms.
void fillRegisters(testing::FakeRegisterReader& reader) {
  // The version register is set apart from the plan's spans, as BM_ReadsOnly also reads it in a
  // request of its own.
  reader.Set(kReadInputRegisters, kApplicationVersionRegister, {1380});
  for (const span& s : readPlan("GEN-H")) {
    std::vector<uint16_t> values(s.count);
    // Values run from 100 to 999 and depend on the address: 558 gives 100 + 558 = 658, 1000 gives
    // 100 + 100 = 200.
    for (uint16_t i = 0; i < s.count; ++i) values[i] = static_cast<uint16_t>(100 + (s.address + i) % 900);
    reader.Set(kReadInputRegisters, s.address, values);
  }
  // The fixed values from here on are set after the loop, so that the address pattern does not
  // replace them where a span covers the same register.
  reader.Set(kReadInputRegisters, 558, {3});
  reader.Set(kReadInputRegisters, 1000, {0x0109});
  reader.Set(kReadInputRegisters, 1018, {0x0040});
  reader.Set(kReadInputRegisters, 26900, {0xFFFF, 0xFFFF});
  // Entries other than 0, 4 and 9 stay zero, so the three codes have gaps between them.
  std::vector<uint16_t> alarms(kAlarmListLength, 0);
  alarms[0] = 1031;
  alarms[4] = 2045;
  alarms[9] = 3005;
  reader.Set(kReadInputRegisters, kAlarmListRegister, alarms);
}

void syncedClock(Clock& clock) {
  const Time now = Now();
  clock.Sync(now.Round0(), now, now);
}

void BM_ReadsOnly(benchmark::State& state) {
  testing::FakeRegisterReader reader;
  fillRegisters(reader);
  const Assignment a = benchAssignment();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto version = reader.Read(ctx, a.Settings, kReadInputRegisters, kApplicationVersionRegister, 1);
    benchmark::DoNotOptimize(version);
    for (const span& s : readPlanForProfile(a.Settings)) {
      auto values = reader.Read(ctx, a.Settings, kReadInputRegisters, s.address, s.count);
      benchmark::DoNotOptimize(values);
    }
  }
}
BENCHMARK(BM_ReadsOnly)->Unit(benchmark::kMicrosecond);

void BM_CollectToJSON(benchmark::State& state) {
  testing::FakeRegisterReader reader;
  fillRegisters(reader);
  Clock clock;
  syncedClock(clock);
  const Assignment a = benchAssignment();
  const Context ctx = Context::Background();
  std::string out;
  for (auto _ : state) {
    const Observation obs = Collect(ctx, reader, clock, a);
    out.clear();
    json::EncodeTo(out, obs);
    benchmark::DoNotOptimize(out.data());
  }
  // One more acquisition, outside the timed loop, checks that the observation is complete. If it
  // is not, the run is marked as an error, RatioReporter does not store it, and main prints no
  // ratio.
  const Observation check = Collect(ctx, reader, clock, a);
  if (!check.Complete) state.SkipWithError(("incomplete observation: " + check.ErrorCode).c_str());
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_CollectToJSON)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's CPU time per iteration for the closing ratio (CPU
// time, because the wall time swings with other load on the machine).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A later run under the same name overwrites the earlier one, so with repetitions the last
  // counts; aggregates carry a suffix in their name and land under other keys.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) microseconds[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // GetAdjustedCPUTime answers in each run's own unit, so these are microseconds only because both
  // benchmarks are registered with kMicrosecond.
  std::map<std::string, double> microseconds;
};

}  // namespace
}  // namespace sc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sc::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& us = reporter.microseconds;
  const auto collect = us.find("BM_CollectToJSON");
  const auto reads = us.find("BM_ReadsOnly");
  // A command-line filter can leave out either benchmark, so both must be present before dividing.
  // With 30 us and 6 us the line shows 5.00x.
  if (collect != us.end() && reads != us.end() && reads->second > 0) {
    std::printf("decode: %.2f us CPU per full Y acquisition to JSON; reads alone %.2f us; ratio %.2fx\n",
                collect->second, reads->second, collect->second / reads->second);
  }
  benchmark::Shutdown();
  return 0;
}
