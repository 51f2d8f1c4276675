/*
 * Judges whether a control profile may be used for commands, and gives its encoded form and
 * checksum. SignedControlProfile::Verify checks the signature first, then the profile's parts and
 * its operations against the allowlist. ControlProfile::VerifyOperationalOutcomes asks for more:
 * feedback mappings, delayed-operation inspection and a completion criterion per operation, which
 * Verify accepts as absent. Both paths take an action's rule from FindControlAction and stop at
 * the first failure.
 */
#include "protocol/control_profiles.h"

#include <array>
#include <set>

#include "base/crypto.h"
#include "base/url.h"
#include "protocol/patterns.h"

namespace sc {

namespace {

using namespace std::string_view_literals;

constexpr std::array kStartFeedback = {"running"sv};
constexpr std::array kStopFeedback = {"running"sv, "normal_stop_permitted"sv, "controller_sequence_idle"sv};
constexpr std::array kFaultResetFeedback = {"fault_reset_permitted"sv, "fault_reset_counter"sv};
constexpr std::array kAlarmAckFeedback = {"alarm_ack_counter"sv};
constexpr std::array kSetModeFeedback = {"mode"sv};
constexpr std::array kSetLoadModeFeedback = {"mode"sv, "transfer_permitted"sv};
constexpr std::array kGeneratorOpenFeedback = {"generator_breaker_closed"sv};
constexpr std::array kGeneratorCloseFeedback = {"generator_breaker_closed"sv, "synchronism_permitted"sv};
constexpr std::array kMainsOpenFeedback = {"mains_breaker_closed"sv};
constexpr std::array kMainsCloseFeedback = {"mains_breaker_closed"sv, "synchronism_permitted"sv};
constexpr std::array kLoadTransferFeedback = {"generator_breaker_closed"sv, "mains_breaker_closed"sv,
                                              "transfer_complete"sv, "transfer_permitted"sv,
                                              "controller_sequence_idle"sv};

// The columns are the action, its target kind, whether a mode is required, and the feedback names
// the operation must declare. A new row also needs a branch in VerifyOutcome and in
// ActionCondition of the preconditions, since both refuse names they do not know.
const ControlActionRule kAllowlist[] = {
    {"start", "generator", false, kStartFeedback},
    {"stop", "generator", false, kStopFeedback},
    {"fault_reset", "generator", false, kFaultResetFeedback},
    {"alarm_acknowledge", "generator", false, kAlarmAckFeedback},
    {"set_mode", "generator", true, kSetModeFeedback},
    {"set_load_mode", "generator", true, kSetLoadModeFeedback},
    {"generator_breaker_open", "generator_breaker", false, kGeneratorOpenFeedback},
    {"generator_breaker_close", "generator_breaker", false, kGeneratorCloseFeedback},
    {"mains_breaker_open", "mains_breaker", false, kMainsOpenFeedback},
    {"mains_breaker_close", "mains_breaker", false, kMainsCloseFeedback},
    {"load_transfer", "generator", true, kLoadTransferFeedback},
};

bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// A criterion that was left out is neither true nor false, so it cannot stand in for a required
// result.
bool Is(const std::optional<bool>& v, bool want) { return v.has_value() && *v == want; }

// Checks the form of the reference; nothing is fetched. The URL must be https with a host and
// carry no user info, query or fragment.
bool ValidReference(const ControlReference& r) {
  if (!IsHexOfSize(r.SHA256, 32) || r.Revision.empty()) return false;
  auto u = ParseURL(r.URL);
  return u && u->scheme == "https" && u->hasAuthority && !u->host.empty() && !u->Hostname().empty() &&
         !u->hasUserInfo && !u->hasQuery && !u->hasFragment;
}

// The caller passes the same keys set for all operations of a profile, which is how duplicates are
// found across calls.
sc::Status VerifyOperation(const ControlOperation& op, std::string_view provider, std::set<std::string>& keys) {
  const ControlActionRule* rule = FindControlAction(op.Action);
  if (!rule || op.TargetKind != rule->targetKind)
    return Fail("action or physical target is outside the supported command allowlist");

  // The rule works both ways: set_mode without a mode is refused, and so is start with one.
  if (rule->modeRequired ? !MatchesNamePattern(op.Mode) : !op.Mode.empty()) return Fail("invalid command mode");

  // An example is "set_mode:auto:generator". Refusing a repeated key leaves at most one operation
  // per action and mode, so FindControlOperation finds no ambiguity in a profile that passed.
  std::string key = op.Action + ":" + op.Mode + ":" + op.TargetKind;
  // A poll interval longer than the permitted feedback age would let a reading expire before the
  // next one: 5 with an age of 4 is refused although both are in range.
  if (keys.contains(key) || op.Effects.empty() || op.FeedbackFields.empty() || op.AllowedFromModes.empty() ||
      !InRange(op.MaxFeedbackAgeSeconds, 1, 10) || !InRange(op.PollIntervalSeconds, 1, 5) ||
      op.PollIntervalSeconds > op.MaxFeedbackAgeSeconds || !InRange(op.CompletionTimeoutSeconds, 1, 3600))
    return Fail("unverified command operating limits");
  keys.insert(std::move(key));

  for (const std::string& mode : op.AllowedFromModes)
    if (!MatchesNamePattern(mode)) return Fail("unverified controller operating mode");

  // Function 5 writes a single coil, for which Modbus defines just 0xFF00 (on) and 0x0000 (off).
  // Function 6 writes a single register, so its value is not limited here.
  if (provider == kProviderDEIFModbus &&
      ((op.ModbusFunction != 5 && op.ModbusFunction != 6) || !op.CloudPath.empty() ||
       (op.ModbusFunction == 5 && op.ModbusValue != 0x0000 && op.ModbusValue != 0xFF00)))
    return Fail("unsupported Modbus write mapping");

  if (provider == kProviderSmartGen &&
      (op.ModbusFunction != 0 || op.CloudPath != "/devicedata/sendaction" || op.CloudAction.empty() ||
       op.CloudAddress.empty() || (op.CloudAcceptedState != "success" && op.CloudAcceptedState != "ok")))
    return Fail("unsupported Cloud Plus mapping");

  // The rejection word is optional and is tested whatever the provider. If it equalled the
  // accepted word, the two replies could not be told apart.
  if (!op.CloudRejectedState.empty() &&
      (!MatchesNamePattern(op.CloudRejectedState) || op.CloudRejectedState == op.CloudAcceptedState))
    return Fail("invalid documented Cloud Plus rejection state");
  return Ok();
}

sc::Status VerifyOutcome(const ControlOperation& op) {
  const std::string& a = op.Action;
  if (a == "set_mode" || a == "set_load_mode") {
    if (!op.ModeEffects || !op.ModeEffects->Reviewed) return Fail("mode effects require documented review");
    // Holds in both directions: a set_mode that may start equipment or connect load is refused,
    // and so is a set_load_mode that may do neither.
    const bool powerful = op.ModeEffects->MayStartEquipment || op.ModeEffects->MayConnectLoad;
    if (powerful != (a == "set_load_mode"))
      return Fail("modes that can start or connect equipment require the separate load-mode permission");
  }
  if (!op.Outcome) return Fail("verified physical completion criteria are required");
  const ControlOutcome& out = *op.Outcome;

  if (a == "stop") {
    const auto& s = op.NormalStop;
    // The timeout must cover the three phases in a row: with 60, 300 and 120 seconds it must be at
    // least 480, so 479 is refused. The ranges are tested first, so the sum is built from bounded
    // numbers.
    if (!s || !s->ControllerManaged || !s->UnloadVerified || !s->CooldownVerified ||
        !InRange(s->MaximumUnloadSeconds, 0, 3600) || !InRange(s->CooldownSeconds, 0, 3600) ||
        !InRange(s->MaximumStoppingSeconds, 1, 3600) ||
        op.CompletionTimeoutSeconds < s->MaximumUnloadSeconds + s->CooldownSeconds + s->MaximumStoppingSeconds)
      return Fail("normal stop requires verified controller-managed unload, cooldown and stopping timings");
    if (!Is(out.Running, false) || !Is(out.SequenceIdle, true))
      return Fail("normal stop needs stopped and completed controller sequence feedback");
    return Ok();
  }
  if (a == "start") {
    if (!Is(out.Running, true)) return Fail("start needs actual running feedback");
    return Ok();
  }
  if (a == "set_mode" || a == "set_load_mode") {
    if (out.Mode != op.Mode) return Fail("mode completion must match the exact selected mode");
    return Ok();
  }
  if (a == "fault_reset" || a == "alarm_acknowledge") return Ok();
  if (a == "load_transfer") {
    // Each breaker may be expected open or closed, since that depends on the direction of the
    // transfer; what is refused is a missing expectation.
    if (!MatchesNamePattern(op.Mode) || !out.GeneratorBreaker || !out.MainsBreaker || !Is(out.SequenceIdle, true) ||
        !Is(out.TransferComplete, true))
      return Fail("transfer direction and final breaker/sequence feedback are required");
    return Ok();
  }
  if (a == "generator_breaker_open" || a == "generator_breaker_close") {
    if (!Is(out.GeneratorBreaker, a == "generator_breaker_close"))
      return Fail("generator breaker completion requires actual position");
    return Ok();
  }
  if (a == "mains_breaker_open" || a == "mains_breaker_close") {
    if (!Is(out.MainsBreaker, a == "mains_breaker_close"))
      return Fail("mains breaker completion requires actual position");
    return Ok();
  }
  return Fail("unsupported physical outcome");
}

}  // namespace

const ControlActionRule* FindControlAction(std::string_view action) {
  for (const ControlActionRule& r : kAllowlist)
    if (r.action == action) return &r;
  return nullptr;
}

// Builds the text in a fixed order: Effects, the sentence for the action, then those for
// ModeEffects. The set_mode and set_load_mode actions have no sentence of their own, so their
// warnings come from ModeEffects.
std::string ControlOperation::ExpectedEffects() const {
  std::string text = Effects;
  if (Action == "stop")
    text += " The controller will manage unloading, cooldown and stopping.";
  else if (Action == "start")
    text += " The engine may start.";
  else if (Action == "load_transfer")
    text += " The controller may start or stop equipment, move breakers and transfer connected load.";
  else if (Action == "mains_breaker_open" || Action == "generator_breaker_open")
    text += " The selected breaker may open and disconnect load.";
  else if (Action == "mains_breaker_close" || Action == "generator_breaker_close")
    text += " The selected breaker may close and connect load.";
  if (ModeEffects) {
    if (ModeEffects->MayStartEquipment) text += " This mode may start equipment.";
    if (ModeEffects->MayConnectLoad) text += " This mode may move breakers and connect load.";
  }
  return text;
}

// These bytes are both signed and hashed, so a change in how a profile is encoded, such as a
// renamed or reordered field, makes existing signatures and permit checksums stop matching.
std::string ControlProfile::Bytes() const { return json::Encode(*this); }

std::string ControlProfile::Checksum() const { return HexEncode(SHA256Sum(Bytes())); }

// Links three lists: what the action's rule needs must be declared by the operation, and what the
// operation declares must be mapped by the plan. For stop, "normal_stop_permitted" therefore has
// to appear in both the operation and the plan.
sc::Status ControlProfile::VerifyFeedbackCoverage() const {
  if (!Feedback) return Fail("signed independent control feedback mappings are required");
  SC_TRY(Feedback->Verify(Provider));
  std::set<std::string_view> mapped;
  for (const ControlFeedbackField& f : Feedback->Fields) mapped.insert(f.Name);

  for (const ControlOperation& op : Operations) {
    const std::set<std::string_view> declared(op.FeedbackFields.begin(), op.FeedbackFields.end());
    if (const ControlActionRule* rule = FindControlAction(op.Action))
      for (std::string_view required : rule->requiredFeedback)
        if (!declared.contains(required)) return Fail("action is missing its documented safety or completion feedback");
    for (const std::string& name : op.FeedbackFields)
      if (!mapped.contains(name)) return Fail("an action's required feedback has no verified mapping");
  }
  if (PendingInspection && (!mapped.contains("pending_operations") || !mapped.contains("controller_sequence_idle")))
    return Fail("incident resolution requires actual pending-operation and sequence-state feedback");
  return Ok();
}

// The signature is not part of this check; SignedControlProfile::Verify handles it.
sc::Status ControlProfile::VerifyOperationalOutcomes() const {
  SC_TRY(VerifyFeedbackCoverage());
  if (!PendingInspection) return Fail("documented delayed-operation inspection is required");
  for (const ControlOperation& op : Operations) SC_TRY(VerifyOutcome(op));
  return Ok();
}

sc::Status SignedControlProfile::Verify(std::string_view publicKey) const {
  const ControlProfile& p = Profile;
  auto signature = HexDecode(Signature);
  // The profile is encoded anew and the signature tested over those bytes before any content is
  // judged. The key must have 32 bytes, the size of an Ed25519 public key, and a signature that
  // does not decode from hex ends here too.
  if (!signature || publicKey.size() != 32 || !Ed25519Verify(publicKey, p.Bytes(), *signature))
    return Fail("manufacturer mapping is not a trusted reviewed profile");

  // A plan may be absent at this point, but one that is present must be valid.
  // VerifyFeedbackCoverage is where its absence is refused.
  if (p.Feedback) SC_TRY(p.Feedback->Verify(p.Provider));

  if (p.PendingInspection && (!InRange(p.PendingInspection->MaximumDelayedDeliverySeconds, 1, 3600) ||
                              !InRange(static_cast<int64_t>(p.PendingInspection->Evidence.size()), 20, 2000)))
    return Fail("pending-operation inspection evidence is incomplete");

  if (p.ID.empty() || p.Revision <= 0 || p.Model.empty() || p.Firmware.empty() || p.Module.empty() ||
      p.References.empty() || p.Operations.empty() || p.Operations.size() > 64 ||
      (p.Provider != kProviderSmartGen && p.Provider != kProviderDEIFModbus))
    return Fail("incomplete control profile");

  for (const ControlReference& r : p.References)
    if (!ValidReference(r)) return Fail("manufacturer reference is incomplete");

  std::set<std::string> keys;
  for (const ControlOperation& op : p.Operations) SC_TRY(VerifyOperation(op, p.Provider, keys));
  return Ok();
}

}  // namespace sc
