/*
 * Signs and checks command permits, and checks receipt outcomes. Sign and Verify both go through
 * PermitMAC, which computes the MAC over SigningBytes, so the two sides agree only while the
 * permit's encoding stays the same. Verify runs its stages in order and reports the first that
 * fails, reaching the signature last.
 */
#include "protocol/commands.h"

#include "base/crypto.h"
#include "base/uuid.h"

namespace sc {

namespace {

constexpr size_t kMaxIdentityBytes = 200;

bool IdentityText(const std::string& s) { return !s.empty() && s.size() <= kMaxIdentityBytes; }

// The nil UUID parses correctly but identifies no dispatch, so it is refused too.
bool ValidDispatchNonce(const std::string& s) {
  auto id = ParseUUID(s);
  return id && !id->IsNil();
}

// Returns the raw digest bytes, not hexadecimal; Sign encodes them and Verify decodes the given
// signature to match.
std::string PermitMAC(std::string_view secret, const CommandPermit& p) {
  const Digest256 mac = HMACSHA256(secret, p.SigningBytes());
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

}  // namespace

std::string CommandPermit::SigningBytes() const {
  // The signature member is the only one changed; encode a copy with it
  // empty rather than mutating this permit.
  CommandPermit unsigned_ = *this;
  unsigned_.Signature.clear();
  return json::Encode(unsigned_);
}

sc::Status CommandPermit::Sign(std::string_view secret) {
  if (secret.size() < kMinCommandSecretBytes) return Fail("independent command identity required");
  // The old signature is blanked before signing, so signing an unchanged permit again gives the
  // same value.
  Signature = HexEncode(PermitMAC(secret, *this));
  return Ok();
}

sc::Status CommandPermit::Verify(std::string_view secret, std::string_view installationID, const Time& now) const {
  // Identity.
  if (!IsHexOfSize(ProfileChecksum, 32) || !ValidDispatchNonce(DispatchNonce) || WriteIdentityRevision <= 0 ||
      !IdentityText(SourceDeviceID) || !IdentityText(ModuleIdentity))
    return Fail("command permit lacks its exact logical, physical or single-use dispatch identity");

  // Authority, target and time.
  const bool authority = secret.size() >= kMinCommandSecretBytes && Version == 1 && !ID.empty() &&
                         !ActorID.empty() && !installationID.empty() && InstallationID == installationID;
  // Mode is not required here, but it is still covered by the signature.
  const bool target = !SourceID.empty() && !TargetID.empty() && !PlantID.empty() && !SiteID.empty() &&
                      !ProfileID.empty() && !ControllerID.empty() && !Firmware.empty() && !Action.empty() &&
                      ProfileChecksum.size() == 64 && CommissioningRevision > 0;
  // With now at 12:00:00, a permit issued at 12:00:01 still passes, and one expiring at exactly
  // 12:00:00 fails. Issued 12:00:00 and expiring 12:00:05 is the longest span accepted.
  const bool time = !IssuedAt.After(now.Add(kPermitIssueSkew)) && now.Before(ExpiresAt) &&
                    IssuedAt.Before(ExpiresAt) && ExpiresAt.Sub(IssuedAt) <= kMaxPermitLifetime;
  if (!authority || !target || !time) return Fail("command permit expired or target is invalid");

  // Signature.
  auto given = HexDecode(Signature);
  if (!given || !ConstantTimeEqual(*given, PermitMAC(secret, *this))) return Fail("invalid command permit");
  return Ok();
}

bool CommandReceipt::ValidOutcome() const {
  // Both members must match the same pair: "accepted" with "controller_rejected" is refused
  // although each word is known.
  for (const ReceiptOutcome& o : {kLocalDispatchClaimed, kControllerTransportAcknowledged, kControllerRejected,
                                  kAuthorityRevokedBeforeSend, kDeliveryOutcomeUnknown, kPermitExpiredBeforeSend})
    if (Status == o.status && Code == o.code) return true;
  return false;
}

}  // namespace sc
