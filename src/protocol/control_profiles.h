// Control profiles: the reviewed description of what may be commanded on
// one controller model, firmware and communication module, signed with the
// Ed25519 key of a trusted publisher.
//
// `Bytes` is the canonical JSON encoding of the decoded profile, so the
// member order and spacing of the received text do not matter, only the
// values; `Checksum` (SHA-256 of `Bytes`) binds the profile to the bridge's
// equipment binding and to every permit. Optional booleans of a
// `ControlOutcome` are left out when absent and written when present, even
// as false, so "not stated" and "false" hash differently.
//
// Pure values and checks; nothing here does input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/control_feedback_plan.h"

namespace sc {

// A manufacturer document on which the mapping rests.
struct ControlReference {
  std::string URL;
  std::string SHA256;  // 64 hexadecimal digits of the document's digest
  std::string Revision;
  friend bool operator==(const ControlReference&, const ControlReference&) = default;
};

// Documented inspection of operations the controller may deliver late.
struct PendingInspection {
  int64_t MaximumDelayedDeliverySeconds = 0;  // 1 to 3600
  std::string Evidence;                       // 20 to 2000 bytes
  friend bool operator==(const PendingInspection&, const PendingInspection&) = default;
};

// Documented controller-managed stop sequence (action "stop").
struct ControlStopSequence {
  bool ControllerManaged = false;
  bool UnloadVerified = false;
  bool CooldownVerified = false;
  int64_t MaximumUnloadSeconds = 0;
  int64_t CooldownSeconds = 0;
  int64_t MaximumStoppingSeconds = 0;
  friend bool operator==(const ControlStopSequence&, const ControlStopSequence&) = default;
};

// Reviewed effects of the mode a mode action selects.
struct ControlModeEffects {
  bool Reviewed = false;
  bool MayStartEquipment = false;
  bool MayConnectLoad = false;
  friend bool operator==(const ControlModeEffects&, const ControlModeEffects&) = default;
};

// Feedback values that prove physical completion; absent differs from false.
struct ControlOutcome {
  std::optional<bool> Running;
  std::optional<bool> GeneratorBreaker;
  std::optional<bool> MainsBreaker;
  std::optional<bool> SequenceIdle;
  std::optional<bool> TransferComplete;
  std::string Mode;
  friend bool operator==(const ControlOutcome&, const ControlOutcome&) = default;
};

struct ControlOperation {
  std::string CloudRejectedState;
  std::optional<ControlStopSequence> NormalStop;
  std::optional<ControlModeEffects> ModeEffects;
  std::optional<ControlOutcome> Outcome;
  std::vector<std::string> AllowedFromModes;
  std::string Action;
  std::string Mode;
  std::string TargetKind;
  std::string Effects;
  uint8_t ModbusFunction = 0;  // 5 or 6 ("deif_modbus"), 0 ("smartgen")
  uint16_t ModbusAddress = 0;
  uint16_t ModbusValue = 0;
  std::string CloudPath;
  std::string CloudAction;
  std::string CloudAddress;
  std::string CloudAcceptedState;
  int64_t MaxFeedbackAgeSeconds = 0;     // 1 to 10
  int64_t PollIntervalSeconds = 0;       // 1 to 5, not above the maximum age
  int64_t CompletionTimeoutSeconds = 0;  // 1 to 3600
  std::vector<std::string> FeedbackFields;

  // `Effects` followed by the fixed sentences of the action and of the
  // mode's effects, each beginning with a space.
  std::string ExpectedEffects() const;

  friend bool operator==(const ControlOperation&, const ControlOperation&) = default;
};

struct ControlProfile {
  std::optional<ControlFeedbackPlan> Feedback;
  std::optional<sc::PendingInspection> PendingInspection;
  std::string ID;
  int64_t Revision = 0;
  std::string Provider;  // "deif_modbus" or "smartgen"
  std::string Model;
  std::string Firmware;
  std::string Module;
  std::vector<ControlReference> References;
  std::vector<ControlOperation> Operations;  // 1 to 64

  // The canonical JSON encoding of the profile.
  std::string Bytes() const;
  // SHA-256 of Bytes() as 64 lower-case hexadecimal digits.
  std::string Checksum() const;
  // Every operation's feedback is declared and mapped by a valid plan.
  sc::Status VerifyFeedbackCoverage() const;
  // VerifyFeedbackCoverage, then inspection, mode effects and completion
  // criteria of every operation.
  sc::Status VerifyOperationalOutcomes() const;

  friend bool operator==(const ControlProfile&, const ControlProfile&) = default;
};

struct SignedControlProfile {
  ControlProfile Profile;
  std::string Signature;  // hexadecimal Ed25519 signature over Profile.Bytes()

  // Nothing when the profile is signed by `publicKey` (32 bytes) and
  // complete, else the message of the first rule that fails.
  sc::Status Verify(std::string_view publicKey) const;

  friend bool operator==(const SignedControlProfile&, const SignedControlProfile&) = default;
};

// One entry of the action allowlist.
struct ControlActionRule {
  std::string_view action;
  std::string_view targetKind;
  bool modeRequired;
  std::span<const std::string_view> requiredFeedback;
};

// The rule of `action`, or nullptr when the action is not in the allowlist.
const ControlActionRule* FindControlAction(std::string_view action);

}  // namespace sc

namespace sc::json {

template <>
struct Fields<ControlReference> {
  static constexpr auto list =
      std::make_tuple(Field("url", &ControlReference::URL), Field("sha256", &ControlReference::SHA256),
                      Field("revision", &ControlReference::Revision));
};

template <>
struct Fields<PendingInspection> {
  static constexpr auto list = std::make_tuple(
      Field("maximum_delayed_delivery_seconds", &PendingInspection::MaximumDelayedDeliverySeconds),
      Field("evidence", &PendingInspection::Evidence));
};

template <>
struct Fields<ControlStopSequence> {
  static constexpr auto list = std::make_tuple(
      Field("controller_managed", &ControlStopSequence::ControllerManaged),
      Field("unload_verified", &ControlStopSequence::UnloadVerified),
      Field("cooldown_verified", &ControlStopSequence::CooldownVerified),
      Field("maximum_unload_seconds", &ControlStopSequence::MaximumUnloadSeconds),
      Field("cooldown_seconds", &ControlStopSequence::CooldownSeconds),
      Field("maximum_stopping_seconds", &ControlStopSequence::MaximumStoppingSeconds));
};

template <>
struct Fields<ControlModeEffects> {
  static constexpr auto list = std::make_tuple(Field("reviewed", &ControlModeEffects::Reviewed),
                                               Field("may_start_equipment", &ControlModeEffects::MayStartEquipment),
                                               Field("may_connect_load", &ControlModeEffects::MayConnectLoad));
};

template <>
struct Fields<ControlOutcome> {
  static constexpr auto list = std::make_tuple(
      Field("running", &ControlOutcome::Running, kOmitEmpty),
      Field("generator_breaker_closed", &ControlOutcome::GeneratorBreaker, kOmitEmpty),
      Field("mains_breaker_closed", &ControlOutcome::MainsBreaker, kOmitEmpty),
      Field("controller_sequence_idle", &ControlOutcome::SequenceIdle, kOmitEmpty),
      Field("transfer_complete", &ControlOutcome::TransferComplete, kOmitEmpty),
      Field("mode", &ControlOutcome::Mode, kOmitEmpty));
};

template <>
struct Fields<ControlOperation> {
  static constexpr auto list = std::make_tuple(
      Field("cloud_rejected_state", &ControlOperation::CloudRejectedState, kOmitEmpty),
      Field("normal_stop", &ControlOperation::NormalStop, kOmitEmpty),
      Field("mode_effects", &ControlOperation::ModeEffects, kOmitEmpty),
      Field("outcome", &ControlOperation::Outcome, kOmitEmpty),
      Field("allowed_from_modes", &ControlOperation::AllowedFromModes), Field("action", &ControlOperation::Action),
      Field("mode", &ControlOperation::Mode, kOmitEmpty), Field("target_kind", &ControlOperation::TargetKind),
      Field("effects", &ControlOperation::Effects),
      Field("modbus_function", &ControlOperation::ModbusFunction, kOmitEmpty),
      Field("modbus_address", &ControlOperation::ModbusAddress, kOmitEmpty),
      Field("modbus_value", &ControlOperation::ModbusValue, kOmitEmpty),
      Field("cloud_path", &ControlOperation::CloudPath, kOmitEmpty),
      Field("cloud_action", &ControlOperation::CloudAction, kOmitEmpty),
      Field("cloud_address", &ControlOperation::CloudAddress, kOmitEmpty),
      Field("cloud_accepted_state", &ControlOperation::CloudAcceptedState, kOmitEmpty),
      Field("max_feedback_age_seconds", &ControlOperation::MaxFeedbackAgeSeconds),
      Field("poll_interval_seconds", &ControlOperation::PollIntervalSeconds),
      Field("completion_timeout_seconds", &ControlOperation::CompletionTimeoutSeconds),
      Field("feedback_fields", &ControlOperation::FeedbackFields));
};

template <>
struct Fields<ControlProfile> {
  static constexpr auto list = std::make_tuple(
      Field("feedback", &ControlProfile::Feedback, kOmitEmpty),
      Field("pending_inspection", &ControlProfile::PendingInspection, kOmitEmpty), Field("id", &ControlProfile::ID),
      Field("revision", &ControlProfile::Revision), Field("provider", &ControlProfile::Provider),
      Field("model", &ControlProfile::Model), Field("firmware", &ControlProfile::Firmware),
      Field("module", &ControlProfile::Module), Field("references", &ControlProfile::References),
      Field("operations", &ControlProfile::Operations));
};

template <>
struct Fields<SignedControlProfile> {
  static constexpr auto list = std::make_tuple(Field("profile", &SignedControlProfile::Profile),
                                               Field("signature", &SignedControlProfile::Signature));
};

}  // namespace sc::json
