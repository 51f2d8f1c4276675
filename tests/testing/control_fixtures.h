// Control profiles, permits and a profile publisher for tests and
// benchmarks.
//
// `MakeControlProfile` builds a "deif_modbus" profile that passes every
// profile check; with more operations than the eleven actions it adds
// further "set_mode" operations, with more feedback fields than the 21 it
// maps it adds native measurements. `TestPublisher` holds an Ed25519 key
// pair made from a fixed seed and signs with the system's cryptographic
// library directly (testing/ed25519_signer.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "protocol/commands.h"
#include "protocol/control_profiles.h"
#include "testing/ed25519_signer.h"

namespace sc::testing {

// Derives the public key once from the seed. Ed25519 signatures are deterministic, so the same
// seed and message give the same signature in every run.
class TestPublisher {
 public:
  // `seed`: the 32-byte private key of RFC 8032.
  explicit TestPublisher(std::string seed = std::string(32, '\x42'))
      : seed_(std::move(seed)), publicKey_(Ed25519PublicKey(seed_)) {}

  const std::string& PublicKey() const { return publicKey_; }

  // The raw 64-byte Ed25519 signature of `message`.
  std::string Sign(std::string_view message) const { return Ed25519Sign(seed_, message); }

  // A signed profile whose signature (lower-case hexadecimal) covers the
  // given bytes, by default the profile's own canonical bytes.
  SignedControlProfile SignProfile(const ControlProfile& p) const {
    // The 64 signature bytes become 128 hexadecimal digits.
    return SignedControlProfile{p, ToHex(Sign(p.Bytes()))};
  }

  static std::string ToHex(std::string_view bytes) {
    std::string out;
    // The unsigned type matters: a negative char would be formatted with a minus sign. Byte 0x0a
    // gives "0a", with its leading zero kept.
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  }

 private:
  // Must stay declared before `publicKey_`: members are initialized in this order, and the public
  // key is computed from `seed_` after the argument was moved into it.
  std::string seed_;
  std::string publicKey_;
};

// One holding register (function 3) whose raw 0 or 1 is mapped to the text "false" or "true".
inline ControlFeedbackField BoolField(std::string name, uint16_t address) {
  ControlFeedbackField f;
  f.Name = std::move(name);
  f.ModbusFunction = 3;
  f.Address = address;
  f.Count = 1;
  f.Encoding = "bool16";
  f.Values = {{"0", "false"}, {"1", "true"}};
  return f;
}

// Eight holding registers of two bytes each, so at most 16 characters. The caller must move its
// address on by 8.
inline ControlFeedbackField AsciiField(std::string name, uint16_t address) {
  ControlFeedbackField f;
  f.Name = std::move(name);
  f.ModbusFunction = 3;
  f.Address = address;
  f.Count = 8;
  f.Encoding = "ascii";
  return f;
}

// One input register (function 4), which Modbus addresses apart from the holding registers of
// function 3.
inline ControlFeedbackField CounterField(std::string name, uint16_t address) {
  ControlFeedbackField f;
  f.Name = std::move(name);
  f.ModbusFunction = 4;
  f.Address = address;
  f.Count = 1;
  f.Encoding = "uint16";
  return f;
}

// A float32 over two input registers, high word first, so the caller moves its address on by 2.
// The raw pattern 0xFFFFFFFF, a NaN as a float, is listed as invalid.
inline ControlFeedbackField MetricField(std::string name, uint16_t address) {
  ControlFeedbackField f;
  f.Name = "metrics." + std::move(name);
  f.NativeUnit = "bar";
  f.ModbusFunction = 4;
  f.Address = address;
  f.Count = 2;
  f.Encoding = "float32";
  f.WordOrder = "high_first";
  f.Scale = 0.1;
  f.InvalidValues = {0xFFFFFFFF};
  return f;
}

// A plan of the 21 fields every operation below needs, then `metrics`
// native measurements.
inline ControlFeedbackPlan MakeFeedbackPlan(size_t metrics = 0) {
  ControlFeedbackPlan plan;
  // Fields are laid out without gaps: five texts at 100 to 139, the mode at 140, twelve booleans
  // at 141 to 152 and three counters at 153 to 155. Inserting a field shifts all that follow.
  uint16_t address = 100;
  for (const char* name : {"controller_id", "firmware", "model", "communication_module",
                           "communication_module_identity"}) {
    plan.Fields.push_back(AsciiField(name, address));
    address += 8;
  }
  ControlFeedbackField mode;
  mode.Name = "mode";
  mode.ModbusFunction = 3;
  mode.Address = address++;
  mode.Count = 1;
  mode.Encoding = "enum16";
  mode.Values = {{"0", "off"}, {"1", "manual"}, {"2", "auto"}, {"3", "island"}, {"4", "mains_parallel"}};
  plan.Fields.push_back(mode);
  for (const char* name : {"remote_available", "interlocks_clear", "running", "generator_breaker_closed",
                           "mains_breaker_closed", "synchronism_permitted", "transfer_permitted",
                           "normal_stop_permitted", "transfer_complete", "fault_reset_permitted", "startup_fault",
                           "controller_sequence_idle"})
    plan.Fields.push_back(BoolField(name, address++));
  for (const char* name : {"fault_reset_counter", "alarm_ack_counter", "pending_operations"})
    plan.Fields.push_back(CounterField(name, address++));
  // Measurements start at 156, two registers each: `measurement_003` is at 156 + 3 * 2 = 162.
  for (size_t i = 0; i < metrics; ++i) {
    plan.Fields.push_back(MetricField(fmt::format("measurement_{:03}", i), address));
    address += 2;
  }
  return plan;
}

// Starts from a coil write common to all actions, takes the target kind and feedback from the
// action's rule, then sets the expected outcome by action. An action without a branch below, such
// as "fault_reset", keeps a default `ControlOutcome`.
inline ControlOperation MakeOperation(std::string action, std::string mode = {}) {
  ControlOperation op;
  op.Action = std::move(action);
  op.Mode = std::move(mode);
  op.AllowedFromModes = {"auto", "manual"};
  op.Effects = "Reviewed operation on the generator controller.";
  // Function 5 writes a single coil, for which Modbus defines 0xFF00 as on. Actions that do not
  // override this share coil 16; `MakeSimulatedControlProfile` gives them separate addresses.
  op.ModbusFunction = 5;
  op.ModbusAddress = 16;
  op.ModbusValue = 0xFF00;
  op.MaxFeedbackAgeSeconds = 4;
  op.PollIntervalSeconds = 2;
  op.CompletionTimeoutSeconds = 120;
  if (const ControlActionRule* rule = FindControlAction(op.Action)) {
    op.TargetKind = rule->targetKind;
    // Each name required here must also be a field of `MakeFeedbackPlan`, or the operation refers
    // to feedback the profile does not map.
    for (std::string_view f : rule->requiredFeedback) op.FeedbackFields.emplace_back(f);
  }
  ControlOutcome out;
  const std::string& a = op.Action;
  if (a == "start") {
    out.Running = true;
  } else if (a == "stop") {
    op.NormalStop = ControlStopSequence{true, true, true, 30, 60, 30};
    out.Running = false;
    out.SequenceIdle = true;
  } else if (a == "set_mode" || a == "set_load_mode") {
    // Function 6 writes a holding register. The value stays 2 whatever `mode` is; only the
    // expected outcome follows the requested mode.
    op.ModbusFunction = 6;
    op.ModbusAddress = 300;
    op.ModbusValue = 2;
    op.ModeEffects = ControlModeEffects{true, false, a == "set_load_mode"};
    out.Mode = op.Mode;
  } else if (a == "load_transfer") {
    op.ModbusFunction = 6;
    op.ModbusAddress = 301;
    op.ModbusValue = 1;
    // The load ends up on the generator: its breaker closed, the mains breaker open. `op.Mode` is
    // not copied to the outcome, since here it names a direction ("to_generator") and not a
    // controller mode.
    out.GeneratorBreaker = true;
    out.MainsBreaker = false;
    out.SequenceIdle = true;
    out.TransferComplete = true;
  } else if (a == "generator_breaker_open") {
    out.GeneratorBreaker = false;
  } else if (a == "generator_breaker_close") {
    out.GeneratorBreaker = true;
  } else if (a == "mains_breaker_open") {
    out.MainsBreaker = false;
  } else if (a == "mains_breaker_close") {
    out.MainsBreaker = true;
  }
  op.Outcome = out;
  return op;
}

// A valid "deif_modbus" profile with `operations` operations (at least the
// eleven actions once each) and `fields` feedback fields (at least 21).
inline ControlProfile MakeControlProfile(size_t operations = 11, size_t fields = 21) {
  ControlProfile p;
  // The comparison keeps the unsigned subtraction from wrapping: 25 fields give 4 measurements, 10
  // give none and still the full 21 fields.
  p.Feedback = MakeFeedbackPlan(fields > 21 ? fields - 21 : 0);
  p.PendingInspection = sc::PendingInspection{60, "Controller command queue inspected after delayed delivery."};
  p.ID = "deif-agc150-gen-remote";
  p.Revision = 3;
  p.Provider = "deif_modbus";
  p.Model = "AGC 150";
  p.Firmware = "1.38.0";
  p.Module = "Modbus TCP";
  p.References = {{"https://docs.example.com/agc150/modbus-tables.pdf", std::string(64, 'a'), "4189340764D"}};
  p.Operations = {MakeOperation("start"),
                  MakeOperation("stop"),
                  MakeOperation("fault_reset"),
                  MakeOperation("alarm_acknowledge"),
                  MakeOperation("set_mode", "auto"),
                  MakeOperation("set_load_mode", "mains_parallel"),
                  MakeOperation("generator_breaker_open"),
                  MakeOperation("generator_breaker_close"),
                  MakeOperation("mains_breaker_open"),
                  MakeOperation("mains_breaker_close"),
                  MakeOperation("load_transfer", "to_generator")};
  // Starts at the eleven already present, so 13 operations add "mode_11" and "mode_12", and a
  // smaller number removes nothing. The index keeps the added modes distinct.
  for (size_t i = p.Operations.size(); i < operations; ++i)
    p.Operations.push_back(MakeOperation("set_mode", fmt::format("mode_{:02}", i)));
  return p;
}

// A 32-byte command secret.
inline std::string TestCommandSecret() { return "0123456789abcdef0123456789ABCDEF"; }

// Shared by `MakePermit` and `BridgeFixture`, so that permit and bridge identity name the same
// installation.
inline constexpr std::string_view kTestInstallationID = "5c6f1a0e-9b7d-4e21-8f3a-2d4c6b8e0a17";

// A valid permit issued at `issuedAt` for five seconds, not yet signed.
inline CommandPermit MakePermit(const Time& issuedAt, const ControlProfile& profile = MakeControlProfile()) {
  // The source, device, module and controller identities and the revisions 4 and 2 repeat those of
  // `MakeBridgeFixture`; change them together.
  CommandPermit p;
  p.DispatchNonce = "9f1c2b3a-4d5e-4f60-8172-839405a6b7c8";
  p.WriteIdentityRevision = 4;
  p.SourceDeviceID = "agc150-serial-2231";
  p.ModuleIdentity = "gw-01:unit-1";
  p.Version = 1;
  p.ID = "2e4a6c8e-0b1d-4f3a-9c5e-7a9b1c3d5e7f";
  p.ActorID = "operator-17";
  p.InstallationID = std::string(kTestInstallationID);
  p.SourceID = "7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f";
  p.TargetID = "generator-1";
  p.PlantID = "plant-9";
  p.SiteID = "site-3";
  // Taken from the argument: a test that alters its profile must pass the altered one, or the
  // permit carries the checksum of the default profile.
  p.ProfileID = profile.ID;
  p.ProfileChecksum = profile.Checksum();
  p.CommissioningRevision = 2;
  p.ControllerID = "AGC-150-0001";
  p.Firmware = profile.Firmware;
  p.Action = "start";
  p.IssuedAt = issuedAt;
  p.ExpiresAt = issuedAt.Add(std::chrono::seconds(5));
  return p;
}

}  // namespace sc::testing
