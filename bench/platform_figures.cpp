// Figures to compare between the Linux and the Windows builds of the same
// source, without a benchmark library (none is built for Windows): the
// Modbus reader reading 100 input registers from a simulated controller
// over loopback, and the canonical encoder encoding a complete observation.
// Each figure is the best of five rounds.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "collector/transport/modbus_frame.h"
#include "collector/transport/modbus_reader.h"
#include "modbus-sim/simulator.h"
#include "protocol/telemetry.h"
#include "timing.h"
#include "typical_observation.h"

namespace sc {
namespace {

// Defeats dead-code elimination of a result that is never read.
template <class T>
void Keep(T&& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

void ModbusReads() {
  sim::Simulator simulator;
  sim::ControllerSpec spec;
  spec.Animate = false;
  auto controller = simulator.Start(spec);
  if (!controller) std::abort();
  Settings settings;
  settings.Host = "127.0.0.1";
  settings.Port = (*controller)->Port();
  settings.Transport = spec.Transport;
  settings.UnitID = spec.UnitID;
  ModbusReader reader;
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    best = std::min(best, bench::NanosPerCall(2000, [&] {
      auto r = reader.Read(Context::Background(), settings, modbus::kReadInputRegisters, 28000, 100);
      if (!r) std::abort();
      Keep(r);
    }));
  }
  fmt::print("modbus_read_100_input_registers_per_second {:.0f}\n", 1e9 / best);
}

void Encodes() {
  Observation o = bench::TypicalObservation();
  o.Data.AlarmFlags = {"low_oil_pressure"};
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    best = std::min(best, bench::NanosPerCall(20000, [&] {
      std::string out = json::Encode(o);
      Keep(out);
    }));
  }
  fmt::print("canonical_encode_observation_ns {:.0f}\n", best);
}

}  // namespace
}  // namespace sc

int main() {
  sc::ModbusReads();
  sc::Encodes();
  return 0;
}
