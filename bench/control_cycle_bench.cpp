// One full control cycle without a delivery, against the controller
// simulator and the stand-in's control bridge on loopback: receipts
// reported (none due), configuration cached, acquisition gate and busy
// marker taken, independent feedback read (every plan field) and
// published, the next delivery asked for (none). Beside it, in the same
// run, a single plain register read of the same controller through the
// collector's register reader. Printed: the cycle's median and 99th
// percentile, the read's median, and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "collector/runtime/runtime.h"
#include "collector/store/outbox.h"
#include "collector/transport/modbus_reader.h"
#include "testing/bridge_fixtures.h"
#include "testing/bridge_stand_in.h"
#include "testing/control_controller.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

struct Site {
  Site() {
    ::setenv("SITE_COLLECTOR_SEAL_KEY", dir.Join("machine/seal.key").c_str(), 1);
    controller = *sim.Start(sim::ControllerSpec{});
    fixture.profile = testing::MakeSimulatedControlProfile();
    fixture.settings = testing::SimulatedControllerSettings(controller->Port(), "site-1");
    fixture.binding.ProfileChecksum = fixture.profile.Checksum();
    fixture.binding.ProfileID = fixture.profile.ID;
    fixture.binding.Firmware = fixture.profile.Firmware;
    fixture.binding.SourceDeviceID = fixture.settings.DeviceID;
    controller->LearnControlProfile(fixture.profile, testing::HealthyControllerState());
    const std::string publisher = testing::ProvisionBridgeIdentity(standIn, testing::BridgeIdentityBody(fixture));

    outbox = std::move(*OpenOutbox(dir.Join("data"), 0));
    rt = std::move(*NewRuntime(*outbox, "1.2.3"));
    rt->identity = Identity{standIn.HTTPOrigin(), std::string(testing::kTestInstallationID), "site-1", "token", false};
    Assignment a;
    a.CollectorID = fixture.sourceID.String();
    a.Name = "Generator 1";
    a.ConfigRevision = 1;
    a.PollIntervalSeconds = 5;
    a.Settings = fixture.settings;
    Configuration c;
    c.SiteCollectorID = "site-1";
    c.Assignments = {a};
    rt->setConfiguration(std::move(c));
    LocalControlIdentity id{1, fixture.sourceID, fixture.installationID, fixture.secret, publisher};
    if (auto st = rt->ProvisionLocalControlIdentity(Context::Background(), id); !st) Die(st.error());
    auto made = rt->newControlState(id);
    if (!made) Die(made.error());
    state = std::move(*made);
    if (auto st = rt->controlCycle(Context::Background(), *state); !st) Die(st.error());  // accepts the configuration
  }

  [[noreturn]] static void Die(const Error& e) {
    std::fprintf(stderr, "control cycle bench: %s\n", e.text().c_str());
    std::exit(1);
  }

  // One cycle with the configuration cached.
  void Cycle() {
    state->configuredAt = sc::Now();
    if (auto st = rt->controlCycle(Context::Background(), *state); !st) Die(st.error());
  }

  void Read() {
    if (auto r = reader.Read(Context::Background(), fixture.settings, 3, 100, 10); !r) Die(r.error());
  }

  testing::TempDir dir;
  testing::StandInProcess standIn;
  sim::Simulator sim;
  sim::Controller* controller = nullptr;
  testing::BridgeFixture fixture = testing::MakeBridgeFixture();
  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<controlRuntimeState> state;
  ModbusReader reader;
};

Site& Shared() {
  static Site* site = new Site();
  return *site;
}

void BM_ControlCycle(benchmark::State& s) {
  Site& site = Shared();
  for (auto _ : s) site.Cycle();
}
BENCHMARK(BM_ControlCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRegisterRead(benchmark::State& s) {
  Site& site = Shared();
  for (auto _ : s) site.Read();
}
BENCHMARK(BM_PlainRegisterRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Median and 99th percentile of `n` timed runs of `f`, in microseconds.
template <class F>
std::pair<double, double> Percentiles(int n, F&& f) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void PrintRatio() {
  Site& site = Shared();
  const auto [cycleMedian, cycleP99] = Percentiles(300, [&] { site.Cycle(); });
  const auto [readMedian, readP99] = Percentiles(2000, [&] { site.Read(); });
  fmt::print(
      "control cycle without a delivery: median {:.0f} us, p99 {:.0f} us; plain read of 10 registers: median {:.0f} "
      "us, p99 {:.0f} us; cycle/read ratio {:.1f}\n",
      cycleMedian, cycleP99, readMedian, readP99, cycleMedian / readMedian);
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
