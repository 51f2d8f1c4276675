// A controller for control tests: the test control profile with a write
// mapping of its own for every operation (so that a simulated controller
// can tell the operations apart), and the state of a healthy, idle,
// remotely operable controller that matches the test permit.
#pragma once

#include <string>

#include "modbus-sim/control_image.h"
#include "modbus-sim/simulator.h"
#include "testing/control_fixtures.h"

namespace sc::testing {

// `MakeControlProfile` with distinct writes: coil 16 + i (0xFF00) or
// holding register 300 + i for the i-th operation.
inline ControlProfile MakeSimulatedControlProfile(size_t operations = 11, size_t fields = 21) {
  ControlProfile p = MakeControlProfile(operations, fields);
  for (size_t i = 0; i < p.Operations.size(); ++i) {
    ControlOperation& op = p.Operations[i];
    op.ModbusAddress = static_cast<uint16_t>(op.ModbusFunction == 5 ? 16 + i : 300 + i);
  }
  return p;
}

// The state of a stopped, idle controller in "auto" with remote operation
// available, the generator breaker open and the mains breaker closed; its
// identity is that of `MakePermit`.
inline sim::ControlState HealthyControllerState() {
  return sim::ControlState{
      {"controller_id", std::string("AGC-150-0001")},
      {"firmware", std::string("1.38.0")},
      {"model", std::string("AGC 150")},
      {"communication_module", std::string("Modbus TCP")},
      {"communication_module_identity", std::string("gw-01:unit-1")},
      {"mode", std::string("auto")},
      {"remote_available", true},
      {"interlocks_clear", true},
      {"running", false},
      {"generator_breaker_closed", false},
      {"mains_breaker_closed", true},
      {"synchronism_permitted", true},
      {"transfer_permitted", true},
      {"normal_stop_permitted", true},
      {"transfer_complete", false},
      {"fault_reset_permitted", true},
      {"startup_fault", false},
      {"controller_sequence_idle", true},
      {"fault_reset_counter", int64_t{0}},
      {"alarm_ack_counter", int64_t{0}},
      {"pending_operations", int64_t{0}},
  };
}

// Settings of the simulated controller at `port` as commissioned for the
// 1.38 profile.
inline Settings SimulatedControllerSettings(int port, const std::string& siteCollectorID = "site-1") {
  Settings s;
  s.SiteCollectorID = siteCollectorID;
  s.GatewayID = "gateway-1";
  s.Channel = "lan";
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Transport = "modbus_tcp";
  s.UnitID = 1;
  s.Profile = "deif_agc150_1_38_y";
  s.Firmware = "1.38.0";
  s.Variant = "GEN";
  s.EngineeringUnits = "metric";
  s.Commissioned = true;
  s.DeviceID = "agc150-serial-2231";  // the test permit's source device
  return s;
}

}  // namespace sc::testing
