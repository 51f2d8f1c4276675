/*
 * Compares one feedback reading with a permit and a profile, rule by rule, and returns the first
 * refusal. ValidateLocalControlFeedback looks up the operation through FindControlOperation, and
 * that operation supplies the age, cadence, modes and field names the later steps use.
 * ActionCondition then adds the test for the action itself. Nothing is stored between calls.
 */
#include "protocol/control_preconditions.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace sc {

namespace {

// An absent value equals neither true nor false, so asking for false also demands that the
// controller reported it.
bool Is(const std::optional<bool>& v, bool want) { return v.has_value() && *v == want; }

bool Reported(const ControlFeedback& f, std::string_view name) {
  return std::find(f.ReportedFields.begin(), f.ReportedFields.end(), name) != f.ReportedFields.end();
}

// Step 7: the action's own condition.
Status ActionCondition(const CommandPermit& permit, const ControlFeedback& f) {
  const std::string& a = permit.Action;
  if (a == "stop") {
    if (!Is(f.Running, true) || !Is(f.NormalStopPermitted, true))
      return Fail("controller-managed normal stop unavailable");
    return Ok();
  }
  if (a == "start") {
    if (!Is(f.Running, false)) return Fail("start requires confirmed stopped state");
    return Ok();
  }
  if (a == "fault_reset") {
    if (!f.FaultResetPermitted) return Fail("fault reset prohibited");
    return Ok();
  }
  if (a == "set_load_mode" || a == "load_transfer") {
    if (!Is(f.TransferPermitted, true)) return Fail("controller load transfer prohibited");
    return Ok();
  }
  if (a == "set_mode" || a == "alarm_acknowledge") return Ok();
  const bool mains = a == "mains_breaker_open" || a == "mains_breaker_close";
  const bool generator = a == "generator_breaker_open" || a == "generator_breaker_close";
  if (mains || generator) {
    const std::optional<bool>& position = mains ? f.MainsBreaker : f.GeneratorBreaker;
    // True for the close actions, and so also the target position. For generator_breaker_close the
    // position must be reported as open and synchronism permitted; for generator_breaker_open it
    // must be reported as closed, and synchronism is not looked at.
    const bool closing = a.ends_with("_close");
    // The breaker must be known to be elsewhere than the target position.
    if (!position.has_value() || *position == closing || (closing && !Is(f.SynchronismPermitted, true)))
      return Fail("actual breaker state or closing permission unavailable");
    return Ok();
  }
  return Fail("unsupported command");
}

}  // namespace

// The result points into profile.Operations, so it is valid only while the profile lives and that
// vector is unchanged. The search stops at the second match, which is enough to know the choice is
// ambiguous.
const ControlOperation* FindControlOperation(const ControlProfile& profile, std::string_view action,
                                             std::string_view mode, bool* ambiguous) {
  const ControlOperation* found = nullptr;
  bool twice = false;
  for (const ControlOperation& op : profile.Operations) {
    if (op.Action != action || op.Mode != mode) continue;
    if (found) {
      twice = true;
      break;
    }
    found = &op;
  }
  if (ambiguous) *ambiguous = twice;
  return found;
}

// The cadence step allows a fifth over the poll interval: an interval of 2 seconds gives a limit
// of 2.4. Its negated comparisons also refuse NaN, which a plain "<= 0" would let through.
Status ValidateLocalControlFeedback(const Time& now, const ControlProfile& profile, const CommandPermit& permit,
                                    const ControlFeedback& f) {
  // 1. The controller's own sequence is idle with nothing queued.
  if (!f.PendingOperations.has_value() || *f.PendingOperations != 0 || !Is(f.ControllerSequenceIdle, true))
    return Fail("controller sequence is active or pending-operation feedback is unavailable");

  // 2. The profile is still the one the permit names.
  bool ambiguous = false;
  const ControlOperation* op = FindControlOperation(profile, permit.Action, permit.Mode, &ambiguous);
  if (ambiguous) return Fail("ambiguous command");
  // The null test comes first, and the later steps rely on it when they dereference op. Checksum
  // encodes and hashes the profile again, so it also notices edits that leave ID and Firmware
  // alone.
  if (!op || !profile.VerifyOperationalOutcomes() || profile.ID != permit.ProfileID ||
      profile.Checksum() != permit.ProfileChecksum || profile.Firmware != permit.Firmware)
    return Fail("command profile changed");

  // 3. The reading comes from the permitted controller and is fresh.
  const Duration maxAge = std::chrono::seconds(op->MaxFeedbackAgeSeconds);
  // An age of exactly maxAge passes, and a timestamp up to one second ahead of now is tolerated.
  // With a limit of 3 seconds, a reading 3 seconds old passes and one 4 seconds old is refused.
  if (f.ControllerID != permit.ControllerID || f.Firmware != permit.Firmware || f.Model != profile.Model ||
      f.Module != profile.Module || f.ModuleIdentity != permit.ModuleIdentity || !f.ClockSynchronized ||
      f.Sequence <= 0 || f.At.IsZero() || now.Sub(f.At) > maxAge ||
      f.At.After(now.Add(std::chrono::seconds(1))))
    return Fail("actual controller identity or fresh feedback unavailable");

  // 4. Remote operation, interlocks and the starting mode.
  const bool modeAllowed =
      std::find(op->AllowedFromModes.begin(), op->AllowedFromModes.end(), f.Mode) != op->AllowedFromModes.end();
  if (!f.RemoteAvailable || !f.InterlocksClear || !modeAllowed)
    return Fail("controller local state or interlocks prohibit this action");

  // 5. The cadence the operation relies on.
  if (!(f.ObservedIntervalSeconds > 0) ||
      f.ObservedIntervalSeconds > 1.2 * static_cast<double>(op->PollIntervalSeconds) ||
      !(f.AcquisitionDurationSeconds > 0) ||
      f.AcquisitionDurationSeconds > static_cast<double>(op->MaxFeedbackAgeSeconds))
    return Fail("verified control feedback cadence unavailable");

  // 6. Every safety field was reported.
  for (std::string_view name : kRequiredFeedbackFields)
    if (!Reported(f, name)) return Fail("required safety feedback missing");
  // A plain bool or counter cannot show whether it was reported, so its name must be in
  // ReportedFields. Step 2 has already checked that the operation lists what its action needs.
  for (const std::string& name : op->FeedbackFields)
    if (!Reported(f, name)) return Fail("required safety feedback missing");

  // 7. The action's own condition.
  SC_TRY(ActionCondition(permit, f));

  // 8. A load transfer needs the whole transfer picture.
  if (permit.Action == "load_transfer" &&
      (!f.GeneratorBreaker.has_value() || !f.MainsBreaker.has_value() || !f.TransferComplete.has_value()))
    return Fail("actual transfer feedback unavailable");
  return Ok();
}

}  // namespace sc
