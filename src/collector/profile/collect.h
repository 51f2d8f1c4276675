// One acquisition from one DEIF controller: `Collect` reads the registers of
// the assignment's profile through a `RegisterReader`, decodes them into an
// `Observation` and stamps it with the acquisition clock.
//
// Failed acquisitions are data, not errors: `Collect` never fails, and every
// problem ends in an observation whose `ErrorCode` is one of the codes
// below, so that the server sees every attempt.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "collector/clock/clock.h"
#include "collector/transport/register_reader.h"
#include "protocol/telemetry.h"

namespace sc {

// Observation error codes, in the order in which they can arise.
// The assignment fails the assignment or profile check, or a 1.38
// controller reports another application version.
inline constexpr std::string_view kCodeConfigurationInvalid = "configuration_invalid";
// The assignment is valid but not commissioned; nothing is read.
inline constexpr std::string_view kCodeNotCommissioned = "not_commissioned";
// A register read failed (connection, time-out, framing, Modbus exception).
inline constexpr std::string_view kCodeReadFailed = "read_failed";
// A register read gave another number of registers than requested.
inline constexpr std::string_view kCodeProtocolError = "protocol_error";
// A 1.37 or 1.17.1 controller reports another application version.
inline constexpr std::string_view kCodeFirmwareMismatch = "firmware_mismatch";
// All was read, but the alarm state is not known to be complete or a core
// electrical value is missing or negative.
inline constexpr std::string_view kCodeDecodeError = "decode_error";
// All was read and decoded, but the acquisition clock is not trusted.
inline constexpr std::string_view kCodeClockUnsynchronized = "clock_unsynchronized";

// Whether an assignment may be read. The error's text is the observation
// error code: "configuration_invalid" or "not_commissioned".
Status ValidateAssignment(const Assignment& assignment);

// The observation in its starting state: a new random ID, start and end
// time both the clock's reading now, no data yet.
Observation emptyObservation(Clock& clock, const Assignment& assignment);

// Stamps the end of the acquisition. An end before the start withdraws the
// clock's trust and leaves the observation unsynchronized.
void finishAcquisitionClock(Observation& observation, Clock& clock);

// Performs one acquisition. `ctx` bounds every read; a context that ends
// shows as "read_failed" at the read it interrupts.
Observation Collect(const Context& ctx, RegisterReader& reader, Clock& clock, const Assignment& assignment);

}  // namespace sc
