// Reading 100 input registers from a simulated controller over loopback:
// ModbusReader against libmodbus as a client of the same controller, with
// the figures of both and their ratio printed at the end.
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "collector/transport/modbus_frame.h"
#include "collector/transport/modbus_reader.h"
#include "modbus-sim/simulator.h"
#include "timing.h"

namespace sc {
namespace {

constexpr uint16_t kAddress = 28000;
constexpr uint16_t kCount = 100;

struct Fixture {
  sim::Simulator simulator;
  sim::Controller* controller = nullptr;
  Settings settings;

  Fixture() {
    sim::ControllerSpec spec;
    spec.Animate = false;
    controller = *simulator.Start(spec);
    settings.Host = "127.0.0.1";
    settings.Port = controller->Port();
    settings.Transport = spec.Transport;
    settings.UnitID = spec.UnitID;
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
  Libmodbus client(Shared().controller->Port());
  uint16_t regs[kCount];
  for (auto _ : state)
    if (!client.Read(regs)) state.SkipWithError("read failed");
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Libmodbus);

// Reads per second of both clients, measured in alternating rounds so that
// both see the same machine load; the best round of each counts.
void PrintRatio() {
  ModbusReader reader;
  Libmodbus client(Shared().controller->Port());
  uint16_t regs[kCount];
  auto rate = [](auto&& read) {
    return 1e9 / bench::NanosPerCall(2000, [&] {
      if (!read()) std::abort();
    });
  };
  double ours = 0, theirs = 0;
  for (int round = 0; round < 5; ++round) {
    ours = std::max(ours, rate([&] { return ReadOurs(reader); }));
    theirs = std::max(theirs, rate([&] { return client.Read(regs); }));
  }
  fmt::print("read {} input registers: ModbusReader {:.0f} reads/s, libmodbus {:.0f} reads/s, ratio {:.2f} (target >= 1.00)\n",
             kCount, ours, theirs, ours / theirs);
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
