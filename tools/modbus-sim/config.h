// The simulator's command-line description of controllers, and the line it
// prints for each controller it serves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "modbus-sim/simulator.h"

namespace sc::sim {

// A JSON array of controllers, each
//   {"transport":"modbus_tcp","profile":"deif_agc150_1_38_y","variant":"GEN",
//    "unit_id":1,"port":0,"animate":true,"alarms":"cycling","alarm_period_seconds":60}
// with missing members at the defaults of `ControllerSpec`. Unknown members
// are refused.
Result<std::vector<ControllerSpec>> ParseControllers(std::string_view json);

// "transport:profile:unit[:variant]", e.g. "rtu_over_tcp:deif_agc150_1_37_site:3".
Result<ControllerSpec> ParseControllerArg(std::string_view arg);

// One JSON line describing a running controller:
//   {"transport":"modbus_tcp","profile":"...","variant":"GEN","unit_id":1,
//    "address":"127.0.0.1:40123","port":40123}
std::string ListeningLine(const Controller& controller);

}  // namespace sc::sim
