// Independent control feedback: the controller read by the control cycle
// itself, separately from telemetry, and turned into one `ControlFeedback`
// record according to the feedback plan of a signed control profile.
//
// `ReadControlFeedback` verifies the profile before anything is read,
// stamps the reading with an acquisition clock that must be synchronised
// before and after the reads, reads every plan field with as few requests
// as possible (spans of one function that touch or overlap are merged up
// to 125 registers), decodes each field by its reviewed encoding and
// requires the eleven identity and operating-state fields. It produces no
// partial record: any failure is an error and nothing of the reading is
// used. Nothing is retried; the next control cycle reads again.
//
// The reader is either the collector's shared register reader or one bound
// to the command writer's own connection (its preflight).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "collector/clock/clock.h"
#include "collector/transport/register_reader.h"
#include "protocol/control_feedback.h"
#include "protocol/control_profiles.h"
#include "protocol/telemetry.h"

namespace sc {

// One read request of the feedback plan.
struct controlReadSpan {
  uint8_t function = 0;
  uint16_t address = 0;
  uint16_t count = 0;
  friend bool operator==(const controlReadSpan&, const controlReadSpan&) = default;
};

// The key of one register value read: function and address.
struct controlReadAddress {
  uint8_t function = 0;
  uint16_t address = 0;
  friend auto operator<=>(const controlReadAddress&, const controlReadAddress&) = default;
};

// The requests that read every field of `plan`: one span per field, sorted
// by function and address, each merged into the previous one when both use
// the same function, it starts no later than the previous one ends, and
// the merged span holds at most 125 registers.
std::vector<controlReadSpan> planControlReads(const ControlFeedbackPlan& plan);

// One decoded feedback value: nothing (a measurement reported invalid), a
// boolean, a text, a non-negative integer or a measurement.
using ControlValue = std::variant<std::monostate, bool, std::string, int64_t, double>;

// Decodes the registers of one field by its encoding; every failure is
// "controller feedback is outside its reviewed encoding".
Result<ControlValue> decodeControlWords(const std::vector<uint16_t>& words, const ControlFeedbackField& field);

// Reads one feedback record. `sequence` must be above 0; the profile must
// verify with `publisherKey` (32 bytes), be a "deif_modbus" profile whose
// operational outcomes verify, and be reviewed for the firmware of
// `settings`. Errors, in the order they can arise:
//   "independent control feedback profile is unavailable",
//   "independent acquisition clock is not synchronized",
//   "independent control register acquisition is incomplete" (wrapping the
//   reader's error, when there is one),
//   "control feedback field is missing",
//   "controller feedback is outside its reviewed encoding",
//   "control measurement is not numeric",
//   "acquisition clock changed during control reads",
//   "independent control feedback shape is invalid",
//   "actual identity or controller-state feedback is unavailable".
// `ObservedIntervalSeconds` is left at 0 for the caller to set.
Result<ControlFeedback> ReadControlFeedback(const Context& ctx, RegisterReader* reader, std::string_view publisherKey,
                                            Clock* clock, int64_t sequence, const Settings& settings,
                                            const SignedControlProfile& profile);

}  // namespace sc
