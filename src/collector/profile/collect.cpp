/*
 * Turns one assignment into one observation: the assignment check, then the application version
 * register, then the spans of the read plan, gathered in a register map and decoded together. A
 * failed check or read or a version mismatch returns early with a code, so metrics are decoded
 * only when every span has arrived. emptyObservation must run before finishAcquisitionClock and
 * with the same clock, because the end time is compared with the start it stored.
 */
#include "collector/profile/collect.h"

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "collector/profile/decode.h"
#include "protocol/deif_profiles.h"

namespace sc {
namespace {

// The four core electrical values; a missing or negative one makes the
// observation incomplete.
constexpr std::string_view kCoreMetrics[] = {"phase_a_amps", "phase_b_amps", "phase_c_amps", "frequency_hz"};

// Moves out of obs, so the caller must return the result at once and not use its own observation
// again.
Observation finish(Observation& obs, Clock& clock, std::string_view code) {
  obs.ErrorCode = code;
  finishAcquisitionClock(obs, clock);
  return std::move(obs);
}

// Reads one span of input registers. On failure gives nothing and sets
// `code` to the observation error code.
std::optional<std::vector<uint16_t>> readSpan(const Context& ctx, RegisterReader& reader, const Settings& settings,
                                              uint16_t address, uint16_t count, std::string_view& code) {
  Result<std::vector<uint16_t>> values = reader.Read(ctx, settings, kReadInputRegisters, address, count);
  if (!values) {
    code = kCodeReadFailed;
    return std::nullopt;
  }
  if (values->size() != count) {
    code = kCodeProtocolError;
    return std::nullopt;
  }
  return std::move(*values);
}

}  // namespace

Observation emptyObservation(Clock& clock, const Assignment& a) {
  const ClockReading start = clock.Now();
  Observation obs;
  obs.ID = NewUUIDString();
  obs.CollectorID = a.CollectorID;
  obs.ConfigRevision = a.ConfigRevision;
  obs.AcquisitionStartedAt = start.At;
  obs.AcquiredAt = start.At;
  obs.ClockSynchronized = start.Trusted;
  obs.Data.DeviceID = a.Settings.DeviceID;
  obs.Data.DeviceName = a.Name;
  obs.Data.Status = "unknown";
  // Any other profile name leaves ProfileID unset.
  if (a.Settings.Profile == kProfileS || a.Settings.Profile == kProfileC) obs.Data.ProfileID = a.Settings.Profile;
  return obs;
}

void finishAcquisitionClock(Observation& obs, Clock& clock) {
  const ClockReading end = clock.Now();
  obs.AcquiredAt = end.At;
  obs.ClockSynchronized = end.Trusted;
  // An end equal to the start passes; an earlier one overrides the Trusted flag copied just above.
  if (obs.AcquisitionStartedAt && end.At.Before(*obs.AcquisitionStartedAt)) {
    clock.invalidateAcquisitionWindow();
    obs.ClockSynchronized = false;
  }
}

Observation Collect(const Context& ctx, RegisterReader& reader, Clock& clock, const Assignment& a) {
  Observation obs = emptyObservation(clock, a);
  if (Status st = ValidateAssignment(a); !st) {
    obs.ErrorCode = st.error().text();
    return obs;  // nothing was read: the end time stays the start time
  }
  const Settings& settings = a.Settings;
  // A commissioned assignment that passed the check has one of the profiles.
  const DEIFProfile& profile = *findDEIFProfile(settings.Profile);
  std::string_view code;

  // Register layout depends on the profile, so the version is confirmed before any span is read.
  const auto version = readSpan(ctx, reader, settings, kApplicationVersionRegister, 1, code);
  if (!version) return finish(obs, clock, code);
  const uint16_t reported = (*version)[0];
  // Stored before the comparison, so a mismatch still shows which version the controller gave.
  if (profile.reportsProfile) obs.Data.ReportedApplicationVersion = reported;
  if (reported != profile.applicationVersion)
    return finish(obs, clock, profile.id == kProfileY ? kCodeConfigurationInvalid : kCodeFirmwareMismatch);

  profile::registerMap registers;
  for (const span& s : readPlanForProfile(settings)) {
    auto values = readSpan(ctx, reader, settings, s.address, s.count, code);
    if (!values) return finish(obs, clock, code);  // later spans are not read
    registers.Put(s.address, std::move(*values));
  }
  obs.Data.Online = true;
  profile::decodeRegisters(profile, settings, registers, obs.Data);

  finishAcquisitionClock(obs, clock);
  // decodeRegisters sets AlarmStateComplete on every call, which this dereference relies on.
  const bool alarmsComplete = *obs.Data.AlarmStateComplete;
  obs.Complete = alarmsComplete && obs.ClockSynchronized;
  if (!alarmsComplete)
    obs.ErrorCode = kCodeDecodeError;
  else if (!obs.ClockSynchronized)
    obs.ErrorCode = kCodeClockUnsynchronized;
  // Runs last and replaces an earlier code: with an unsynchronized clock and no phase_b_amps,
  // clock_unsynchronized becomes decode_error. A value of 0 passes.
  for (std::string_view name : kCoreMetrics) {
    const auto it = obs.Data.Metrics.find(std::string(name));
    if (it == obs.Data.Metrics.end() || !it->second || *it->second < 0) {
      obs.Complete = false;
      obs.ErrorCode = kCodeDecodeError;
    }
  }
  return obs;
}

}  // namespace sc
