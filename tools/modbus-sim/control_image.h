// The control side of a simulated controller: the feedback registers that a
// control profile's feedback plan reads, rendered from the controller's
// state, and the effect of a command write on that state.
//
// The state holds one value per plan field name ("metrics." names for
// measurements): a boolean for the safety booleans, a text for identity,
// mode and stage fields, an integer for counters, a number for
// measurements. Rendering encodes each value the way the plan decodes it
// (texts and booleans through the plan's value tables, numbers by scale,
// offset and word order); a field without a value is rendered as its first
// invalid value, or 0.
//
// A write that matches an operation of the profile (function, address and
// value) takes effect as the operation's reviewed outcome says: the outcome
// members it states (running, breaker positions, sequence idle, transfer
// complete, mode) become the state, and a fault reset or an alarm
// acknowledgement counts up its counter.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "modbus-sim/register_store.h"
#include "protocol/control_profiles.h"

namespace sc::sim {

using FeedbackValue = std::variant<bool, std::string, int64_t, double>;
using ControlState = std::map<std::string, FeedbackValue>;

struct RegisterWrite {
  Table table;
  uint16_t address;
  uint16_t value;
};

// The register values of every field of `plan` (function 3: holding
// registers, function 4: input registers).
std::vector<RegisterWrite> RenderControlFeedback(const ControlFeedbackPlan& plan, const ControlState& state);

// The first operation of `profile` written by (function, address, value),
// or nullptr.
const ControlOperation* MatchControlWrite(const ControlProfile& profile, uint8_t function, uint16_t address,
                                          uint16_t value);

// Changes `state` as `op` completes.
void ApplyControlOperation(const ControlOperation& op, ControlState& state);

}  // namespace sc::sim
