// Reading 100 input registers from a simulated controller over loopback:
// ModbusReader against libmodbus as a client of the same controller, with
// the figures of both and their ratios printed at the end.
//
// The controller is served by the `modbus-sim` executable as a child
// process, so this process's CPU time is the clients' alone: CPU per read
// is the figure that a shared machine moves least, the read rate the one
// that also counts the time spent waiting for the answer.
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/core.h>

#include "collector/transport/modbus_frame.h"
#include "collector/transport/modbus_reader.h"
#include "testing/simulator_process.h"

namespace sc {
namespace {

constexpr uint16_t kAddress = 28000;
constexpr uint16_t kCount = 100;

struct Fixture {
  testing::SimulatorProcess simulator{
      {"--wait-stdin", "--json", R"([{"transport":"modbus_tcp","unit_id":1,"animate":false}])"}};
  int port = 0;
  Settings settings;

  Fixture() {
    auto ports = simulator.Ports();
    if (ports.size() != 1) {
      fmt::print(stderr, "modbus-sim did not get ready\n");
      std::exit(1);
    }
    port = ports[0];
    settings.Host = "127.0.0.1";
    settings.Port = port;
    settings.Transport = "modbus_tcp";
    settings.UnitID = 1;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

struct Libmodbus {
  modbus_t* ctx;
  explicit Libmodbus(uint16_t port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) std::abort();
  }
  ~Libmodbus() {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  bool Read(uint16_t* out) { return modbus_read_input_registers(ctx, kAddress, kCount, out) == kCount; }
};

bool ReadOurs(ModbusReader& reader) {
  auto r = reader.Read(Context::Background(), Shared().settings, modbus::kReadInputRegisters, kAddress, kCount);
  benchmark::DoNotOptimize(r);
  return r.has_value();
}

void BM_ModbusReader(benchmark::State& state) {
  ModbusReader reader;
  for (auto _ : state)
    if (!ReadOurs(reader)) state.SkipWithError("read failed");
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModbusReader);

void BM_Libmodbus(benchmark::State& state) {
  Libmodbus client(Shared().port);
  uint16_t regs[kCount];
  for (auto _ : state)
    if (!client.Read(regs)) state.SkipWithError("read failed");
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Libmodbus);

double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

struct Round {
  double readsPerSecond = 0;
  double cpuMicrosPerRead = 0;
};

// Reads per second and CPU per read of both clients, measured in alternating
// rounds so that both see the same machine load; the best round of each
// counts (highest rate, lowest CPU).
void PrintRatio() {
  ModbusReader reader;
  Libmodbus client(Shared().port);
  uint16_t regs[kCount];
  auto measure = [](auto&& read, Round& best) {
    const int n = 2000;
    const double cpuStart = ProcessCPUSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
      if (!read()) std::abort();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = (ProcessCPUSeconds() - cpuStart) * 1e6 / n;
    best.readsPerSecond = std::max(best.readsPerSecond, n / wall);
    if (best.cpuMicrosPerRead == 0 || cpu < best.cpuMicrosPerRead) best.cpuMicrosPerRead = cpu;
  };
  Round ours, theirs;
  for (int round = 0; round < 7; ++round) {
    measure([&] { return ReadOurs(reader); }, ours);
    measure([&] { return client.Read(regs); }, theirs);
  }
  fmt::print("read {} input registers: ModbusReader {:.0f} reads/s, libmodbus {:.0f} reads/s, rate ratio {:.2f} "
             "(target >= 1.10)\n",
             kCount, ours.readsPerSecond, theirs.readsPerSecond, ours.readsPerSecond / theirs.readsPerSecond);
  fmt::print("CPU per read: ModbusReader {:.1f} us, libmodbus {:.1f} us, CPU ratio {:.2f} (target <= 0.80)\n",
             ours.cpuMicrosPerRead, theirs.cpuMicrosPerRead, ours.cpuMicrosPerRead / theirs.cpuMicrosPerRead);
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
