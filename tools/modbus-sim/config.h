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

// A fault as the simulator's commands give it:
//   {"kind":"wrong_crc","code":4,"delay_ms":0,"value":0,"times":0,"function":0}
// with missing members zero. Kinds: "none", "exception", "delay",
// "wrong_transaction", "wrong_protocol", "wrong_unit", "mbap_length",
// "wrong_crc", "rtu_byte_count", "byte_count", "fewer_registers",
// "more_registers", "truncate", "drop", "stale_transaction", "wrong_echo",
// "trailing", "split", "wrong_function", "garbage", "stall" (see
// `FaultKind`). Unknown kinds and members are refused.
Result<Fault> ParseFault(std::string_view json);

// One command line on the simulator's standard input, answered with one
// line ("ok" or "error: text"):
//   fault N {fault}   sets the fault of the Nth controller (from 0, in the
//                     order they were started)
Status RunCommand(std::string_view line, const std::vector<Controller*>& controllers);

// One JSON line describing a running controller:
//   {"transport":"modbus_tcp","profile":"...","variant":"GEN","unit_id":1,
//    "address":"127.0.0.1:40123","port":40123}
std::string ListeningLine(const Controller& controller);

}  // namespace sc::sim
