#include "bridge/dispatch.h"

#include "base/crypto.h"

namespace sc::bridge {

sc::Status Intent::Validate(const Time& now) const {
  const bool identities = !ID.IsNil() && !ActorID.IsNil() && !SourceID.IsNil() && !SiteID.IsNil() &&
                          !TargetID.IsNil() && !PlantID.IsNil() && !InstallationID.IsNil();
  const bool complete = IsHexOfSize(ProfileChecksum, 32) && identities && !ProfileID.empty() &&
                        !ControllerID.empty() && !Firmware.empty() && !Action.empty() && CommissioningRevision > 0 &&
                        WriteIdentityRevision > 0;
  const bool live = !CreatedAt.After(now.Add(std::chrono::seconds(1))) && now.Before(ExpiresAt) &&
                    ExpiresAt.Sub(CreatedAt) == kIntentLifetime;
  if (!complete || !live) return Fail("command intention is expired or incomplete");
  return Ok();
}

}  // namespace sc::bridge
