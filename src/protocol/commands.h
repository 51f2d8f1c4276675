// Command permits and receipts.
//
// A `CommandPermit` authorises exactly one action on one piece of
// commissioned equipment for at most five seconds. The control bridge signs
// it with HMAC-SHA-256 under the secret of the collector's local command
// identity; the collector only verifies. Every permit the collector executes
// is answered by a `CommandReceipt` whose (status, code) pair is one of six.
//
// Signing bytes are the canonical JSON encoding of the decoded permit with
// an empty signature (so "signature":"" is always present), computed from
// the values, never from the text received: member order and spacing of
// the received text do not matter, and a "mode":"" received is the same as
// no "mode" member at all.
//
// Pure values and checks; nothing here does input or output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace sc {

// Shortest secret a command identity may have, in bytes.
inline constexpr size_t kMinCommandSecretBytes = 32;
// Longest lifetime of a permit (ExpiresAt − IssuedAt).
inline constexpr Duration kMaxPermitLifetime = std::chrono::seconds(5);
// How far in the future a permit may have been issued (clock skew).
inline constexpr Duration kPermitIssueSkew = std::chrono::seconds(1);

struct CommandPermit {
  std::string DispatchNonce;  // UUID of the single dispatch
  int64_t WriteIdentityRevision = 0;
  std::string SourceDeviceID;
  std::string ModuleIdentity;
  int64_t Version = 0;  // always 1
  std::string ID;
  std::string ActorID;
  std::string InstallationID;
  std::string SourceID;
  std::string TargetID;
  std::string PlantID;
  std::string SiteID;
  std::string ProfileID;
  std::string ProfileChecksum;  // 64 hexadecimal digits
  int64_t CommissioningRevision = 0;
  std::string ControllerID;
  std::string Firmware;
  std::string Action;
  std::string Mode;
  Time IssuedAt;
  Time ExpiresAt;
  std::string Signature;  // hexadecimal HMAC-SHA-256 over SigningBytes

  // The canonical encoding of a copy whose Signature is "".
  std::string SigningBytes() const;
  // Sets Signature to the lower-case hexadecimal HMAC-SHA-256 of the
  // signing bytes. Fails with "independent command identity required" for a
  // secret shorter than 32 bytes (and leaves the permit unchanged).
  sc::Status Sign(std::string_view secret);
  // Nothing when the permit may be executed at `now` by the collector whose
  // command installation identifier is `installationID`; otherwise, by the
  // first failing stage:
  //  - "command permit lacks its exact logical, physical or single-use
  //    dispatch identity";
  //  - "command permit expired or target is invalid";
  //  - "invalid command permit" (signature).
  // The signature is compared over every byte without an early exit.
  sc::Status Verify(std::string_view secret, std::string_view installationID, const Time& now) const;

  friend bool operator==(const CommandPermit&, const CommandPermit&) = default;
};

// The six receipt outcomes.
struct ReceiptOutcome {
  std::string_view status;
  std::string_view code;
};
inline constexpr ReceiptOutcome kLocalDispatchClaimed{"unknown", "local_dispatch_claimed"};
inline constexpr ReceiptOutcome kControllerTransportAcknowledged{"accepted", "controller_transport_acknowledged"};
inline constexpr ReceiptOutcome kControllerRejected{"rejected", "controller_rejected"};
inline constexpr ReceiptOutcome kAuthorityRevokedBeforeSend{"rejected", "authority_revoked_before_send"};
inline constexpr ReceiptOutcome kDeliveryOutcomeUnknown{"unknown", "delivery_outcome_unknown"};
inline constexpr ReceiptOutcome kPermitExpiredBeforeSend{"expired", "permit_expired_before_send"};

// The collector's answer to one permit. No member is omitted; a zero time
// is written as 0001-01-01T00:00:00Z.
struct CommandReceipt {
  std::string ID;      // the permit's ID
  std::string Status;  // outcome class
  std::string Code;    // exact outcome
  Time AttemptedAt;    // when the command was claimed locally
  Time CompletedAt;    // zero while the claim is provisional

  // True exactly when (Status, Code) is one of the six outcomes.
  bool ValidOutcome() const;

  friend bool operator==(const CommandReceipt&, const CommandReceipt&) = default;
};

}  // namespace sc

namespace sc::json {

template <>
struct Fields<CommandPermit> {
  static constexpr auto list = std::make_tuple(
      Field("dispatch_nonce", &CommandPermit::DispatchNonce, kOmitEmpty),
      Field("write_identity_revision", &CommandPermit::WriteIdentityRevision, kOmitEmpty),
      Field("source_device_id", &CommandPermit::SourceDeviceID, kOmitEmpty),
      Field("communication_module_identity", &CommandPermit::ModuleIdentity, kOmitEmpty),
      Field("version", &CommandPermit::Version), Field("id", &CommandPermit::ID),
      Field("actor_id", &CommandPermit::ActorID), Field("installation_id", &CommandPermit::InstallationID),
      Field("source_id", &CommandPermit::SourceID), Field("target_id", &CommandPermit::TargetID),
      Field("plant_id", &CommandPermit::PlantID), Field("site_id", &CommandPermit::SiteID),
      Field("profile_id", &CommandPermit::ProfileID), Field("profile_checksum", &CommandPermit::ProfileChecksum),
      Field("commissioning_revision", &CommandPermit::CommissioningRevision),
      Field("controller_id", &CommandPermit::ControllerID), Field("firmware", &CommandPermit::Firmware),
      Field("action", &CommandPermit::Action), Field("mode", &CommandPermit::Mode, kOmitEmpty),
      Field("issued_at", &CommandPermit::IssuedAt), Field("expires_at", &CommandPermit::ExpiresAt),
      Field("signature", &CommandPermit::Signature));
};

template <>
struct Fields<CommandReceipt> {
  static constexpr auto list = std::make_tuple(
      Field("id", &CommandReceipt::ID), Field("status", &CommandReceipt::Status),
      Field("code", &CommandReceipt::Code), Field("attempted_at", &CommandReceipt::AttemptedAt),
      Field("completed_at", &CommandReceipt::CompletedAt));
};

}  // namespace sc::json
