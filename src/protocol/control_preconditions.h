// The local preconditions of a command: whether one independent feedback
// reading, taken just before the write, allows this permit's action on
// this profile now.
//
// `ValidateLocalControlFeedback` is the last look at the controller before
// the single write: the controller's own sequence must be idle with nothing
// queued, the profile must still be the one the permit names, the reading
// must come from the permitted controller, be fresh and of a verified
// cadence, report every safety field, and the action's own condition must
// hold (the engine stopped for a start, the breaker not already in the
// target position, ...). An optional member of the feedback counts only
// when it is present: a controller that did not report a breaker position
// has not reported "open".
//
// Pure checks; nothing here does input or output.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "protocol/commands.h"
#include "protocol/control_feedback.h"
#include "protocol/control_profiles.h"

namespace sc {

// The operation of `profile` for the permit's action and mode; nullptr
// when there is none. `ambiguous` is set when there are two or more (then
// the first is given).
const ControlOperation* FindControlOperation(const ControlProfile& profile, std::string_view action,
                                             std::string_view mode, bool* ambiguous = nullptr);

// Nothing when `feedback` allows the permit's action at `now`; otherwise
// the first failing rule's message:
//  1. "controller sequence is active or pending-operation feedback is
//     unavailable" (pending operations present and 0, sequence idle
//     present and true);
//  2. "ambiguous command", "command profile changed";
//  3. "actual controller identity or fresh feedback unavailable";
//  4. "controller local state or interlocks prohibit this action";
//  5. "verified control feedback cadence unavailable";
//  6. "required safety feedback missing";
//  7. the action's condition: "controller-managed normal stop unavailable",
//     "start requires confirmed stopped state", "fault reset prohibited",
//     "controller load transfer prohibited", "actual breaker state or
//     closing permission unavailable", "unsupported command";
//  8. "actual transfer feedback unavailable" (load transfer).
Status ValidateLocalControlFeedback(const Time& now, const ControlProfile& profile, const CommandPermit& permit,
                                    const ControlFeedback& feedback);

}  // namespace sc
