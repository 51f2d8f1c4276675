/*
 * Checks that a Binding is completely filled in, stopping at the first group of members that
 * fails.
 */
#include "bridge/agent.h"

#include "base/crypto.h"
#include "protocol/control_feedback_plan.h"

namespace sc::bridge {

namespace {

// Counts bytes, not characters, so non-ASCII text reaches the limit sooner.
bool Text1To200(const std::string& s) { return !s.empty() && s.size() <= 200; }

}  // namespace

sc::Status Binding::Validate() const {
  if (!IsHexOfSize(SourceConfigurationFingerprint, 32) || !Text1To200(SourceDeviceID) || !Text1To200(ModuleIdentity))
    return Fail("source and module identities are required");
  // Revisions count from 1, so a member left at its default 0 is refused, as is a nil UUID.
  if (SourceID.IsNil() || SiteID.IsNil() || PlantID.IsNil() || InstallationID.IsNil() ||
      (Provider != kProviderSmartGen && Provider != kProviderDEIFModbus) || !Text1To200(ControllerID) ||
      !Text1To200(Firmware) || !Text1To200(ProfileID) || CommissioningRevision <= 0 || CredentialRevision <= 0 ||
      AllowedOperations.size() > 64 || !IsHexOfSize(ProfileChecksum, 32) || !IsHexOfSize(ConfigurationFingerprint, 32))
    return Fail("incomplete independently provisioned control binding");
  return Ok();
}

}  // namespace sc::bridge
