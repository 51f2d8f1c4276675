/*
 * Judges dispatch records by value alone: the checks read the record's own fields, plus the
 * caller's clock for an intention, and change nothing. The text and lease checks of a delivery are
 * separate calls, and `LeaseEnd` runs neither of them.
 */
#include "bridge/dispatch.h"

#include "base/crypto.h"

namespace sc::bridge {

sc::Status Intent::Validate(const Time& now) const {
  const bool identities = !ID.IsNil() && !ActorID.IsNil() && !SourceID.IsNil() && !SiteID.IsNil() &&
                          !TargetID.IsNil() && !PlantID.IsNil() && !InstallationID.IsNil();
  const bool complete = IsHexOfSize(ProfileChecksum, 32) && identities && !ProfileID.empty() &&
                        !ControllerID.empty() && !Firmware.empty() && !Action.empty() && CommissioningRevision > 0 &&
                        WriteIdentityRevision > 0;
  // An intention created at 12:00:00 and expiring at 12:00:30 passes from 11:59:59, the one second
  // allowed for clock difference, until just before 12:00:30; at that instant `Before` is false
  // and it counts as expired.
  const bool live = !CreatedAt.After(now.Add(std::chrono::seconds(1))) && now.Before(ExpiresAt) &&
                    ExpiresAt.Sub(CreatedAt) == kIntentLifetime;
  if (!complete || !live) return Fail("command intention is expired or incomplete");
  return Ok();
}

sc::Status AgentDelivery::CheckTextBounds() const {
  const Intent& i = Lease.Intent;
  const CommandPermit& p = Permit;
  // Pointers let the loop measure the texts in place, without copying. A text member added to
  // either record must also be added here, or its length goes unchecked.
  for (const std::string* text :
       {&i.ProfileID, &i.ProfileChecksum, &i.ControllerID, &i.Firmware, &i.Action, &i.Mode, &p.DispatchNonce,
        &p.SourceDeviceID, &p.ModuleIdentity, &p.ID, &p.ActorID, &p.InstallationID, &p.SourceID, &p.TargetID,
        &p.PlantID, &p.SiteID, &p.ProfileID, &p.ProfileChecksum, &p.ControllerID, &p.Firmware, &p.Action, &p.Mode,
        &p.Signature})
    if (text->size() > kMaxDeliveryTextBytes) return Fail("command delivery carries a text longer than 200 bytes");
  return Ok();
}

sc::Status AgentDelivery::CheckLease() const {
  const bool coherent = Lease.IssuedAt.Before(Lease.ExpiresAt) && Lease.IssuedAt.Before(Permit.ExpiresAt) &&
                        Permit.IssuedAt.Before(Lease.ExpiresAt);
  if (!coherent) return Fail("command dispatch lease is incoherent with its permit");
  return Ok();
}

Time AgentDelivery::LeaseEnd() const {
  return Permit.ExpiresAt.Before(Lease.ExpiresAt) ? Permit.ExpiresAt : Lease.ExpiresAt;
}

}  // namespace sc::bridge
