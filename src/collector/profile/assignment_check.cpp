/*
 * Gates an acquisition before any register is read: the field ranges are tested first, then
 * commissioning, then the profile, and the text of the first failure becomes the observation's
 * ErrorCode in Collect.
 */
#include "collector/profile/collect.h"
#include "protocol/deif_profiles.h"

namespace sc {

Status ValidateAssignment(const Assignment& a) {
  const Settings& s = a.Settings;
  const bool valid = !a.CollectorID.empty() && a.ConfigRevision >= 1 && a.PollIntervalSeconds >= 1 &&
                     a.PollIntervalSeconds <= 86400 && !a.Archived && !s.Host.empty() && s.Port >= 1 &&
                     s.Port <= 65535 && s.UnitID >= 1 && s.UnitID <= 247 && !s.GatewayID.empty() &&
                     !s.Channel.empty() && !s.DeviceID.empty() &&
                     (s.Transport == "modbus_tcp" || s.Transport == "rtu_over_tcp");
  if (!valid) return Fail(std::string(kCodeConfigurationInvalid));
  if (!s.Commissioned) return Fail(std::string(kCodeNotCommissioned));
  // Tested after commissioning, so an uncommissioned assignment with a bad profile gives
  // not_commissioned.
  if (!ValidateDEIFProfile(s)) return Fail(std::string(kCodeConfigurationInvalid));
  return Ok();
}

}  // namespace sc
