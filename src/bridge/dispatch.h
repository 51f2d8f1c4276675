// Dispatch records of the control bridge: the person's command intention
// as the bridge recorded it (`Intent`), the lease of one dispatch of it
// (`DispatchLease`), a delivery of lease and permit (`AgentDelivery`), the
// answer to a request for the next delivery (`AgentNextResponse`) and the
// report of a receipt (`DispatchReceipt`).
//
// Every member is always written except the intent's "mode", which is left
// out when empty. UUIDs travel in canonical lower-case text; an absent UUID
// decodes as the nil UUID.
//
// What a delivery may carry before the collector keeps it (`ReadNext`,
// bridge/client.h, applies the first; the control cycle the second):
//  - every text of the intent and of the permit is at most
//    `kMaxDeliveryTextBytes` (200) bytes: the bound the identities of a
//    permit already have, and far above any identifier, firmware, action,
//    mode or actor a real delivery carries. The ledger keeps every delivery
//    and its permit for good, in the store that also holds telemetry, so a
//    bridge must not be able to make one hundreds of kilobytes long.
//  - the lease is coherent with its permit (`CheckLease`): it is issued
//    before it expires, and its window meets the permit's. The ledger
//    settles a delivery whose outcome was never recorded by its lease, so
//    the times it keeps must make sense.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/uuid.h"
#include "protocol/commands.h"

namespace sc::bridge {

// Lifetime of every intention, exactly.
inline constexpr Duration kIntentLifetime = std::chrono::seconds(30);

// Longest text, in bytes, of any member of a delivery's intent or permit.
inline constexpr size_t kMaxDeliveryTextBytes = 200;

struct Intent {
  int64_t WriteIdentityRevision = 0;
  UUID ID;
  UUID ActorID;
  UUID SourceID;
  UUID SiteID;
  UUID TargetID;
  UUID PlantID;
  UUID InstallationID;
  std::string ProfileID;
  std::string ProfileChecksum;
  int64_t CommissioningRevision = 0;
  std::string ControllerID;
  std::string Firmware;
  std::string Action;
  std::string Mode;
  Time CreatedAt;
  Time ExpiresAt;

  // "command intention is expired or incomplete" unless the intention is
  // complete, was created no later than one second after `now`, has not
  // expired at `now`, and lives exactly 30 seconds.
  sc::Status Validate(const Time& now) const;

  friend bool operator==(const Intent&, const Intent&) = default;
};

struct DispatchLease {
  bridge::Intent Intent;
  UUID Nonce;
  Time IssuedAt;
  Time ExpiresAt;
  friend bool operator==(const DispatchLease&, const DispatchLease&) = default;
};

struct AgentDelivery {
  DispatchLease Lease;
  CommandPermit Permit;

  // Nothing when every text member of the lease's intent and of the permit
  // is at most `kMaxDeliveryTextBytes` bytes, else "command delivery carries
  // a text longer than 200 bytes".
  sc::Status CheckTextBounds() const;

  // Nothing when the lease is coherent with the permit: the lease is issued
  // before it expires, before the permit expires, and expires after the
  // permit was issued (the two windows meet). Otherwise "command dispatch
  // lease is incoherent with its permit". Equal instants count as not
  // before. A lease may run longer than its permit (see `LeaseEnd`).
  sc::Status CheckLease() const;

  // The end of the lease as the collector believes it: the lease's expiry,
  // but no later than the permit's. Nothing of a delivery can still be
  // under way after the permit has expired (its write is refused or cut
  // off then), so a lease that claims more is not waited for.
  Time LeaseEnd() const;

  friend bool operator==(const AgentDelivery&, const AgentDelivery&) = default;
};

struct AgentNextResponse {
  std::optional<AgentDelivery> Delivery;  // null when nothing is due
  friend bool operator==(const AgentNextResponse&, const AgentNextResponse&) = default;
};

struct DispatchReceipt {
  DispatchLease Lease;
  CommandReceipt Receipt;
  friend bool operator==(const DispatchReceipt&, const DispatchReceipt&) = default;
};

}  // namespace sc::bridge

namespace sc::json {

template <>
struct Fields<bridge::Intent> {
  using I = bridge::Intent;
  static constexpr auto list = std::make_tuple(
      Field("write_identity_revision", &I::WriteIdentityRevision), Field("id", &I::ID),
      Field("actor_id", &I::ActorID), Field("source_id", &I::SourceID), Field("site_id", &I::SiteID),
      Field("target_id", &I::TargetID), Field("plant_id", &I::PlantID), Field("installation_id", &I::InstallationID),
      Field("profile_id", &I::ProfileID), Field("profile_checksum", &I::ProfileChecksum),
      Field("commissioning_revision", &I::CommissioningRevision), Field("controller_id", &I::ControllerID),
      Field("firmware", &I::Firmware), Field("action", &I::Action), Field("mode", &I::Mode, kOmitEmpty),
      Field("created_at", &I::CreatedAt), Field("expires_at", &I::ExpiresAt));
};

template <>
struct Fields<bridge::DispatchLease> {
  using L = bridge::DispatchLease;
  static constexpr auto list = std::make_tuple(Field("intent", &L::Intent), Field("nonce", &L::Nonce),
                                               Field("issued_at", &L::IssuedAt), Field("expires_at", &L::ExpiresAt));
};

template <>
struct Fields<bridge::AgentDelivery> {
  static constexpr auto list = std::make_tuple(Field("lease", &bridge::AgentDelivery::Lease),
                                               Field("permit", &bridge::AgentDelivery::Permit));
};

template <>
struct Fields<bridge::AgentNextResponse> {
  static constexpr auto list = std::make_tuple(Field("delivery", &bridge::AgentNextResponse::Delivery));
};

template <>
struct Fields<bridge::DispatchReceipt> {
  static constexpr auto list = std::make_tuple(Field("lease", &bridge::DispatchReceipt::Lease),
                                               Field("receipt", &bridge::DispatchReceipt::Receipt));
};

}  // namespace sc::json
