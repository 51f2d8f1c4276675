// Pairing an installation with the central server through a one-time code.
#include "collector/runtime/runtime.h"

namespace sc {

namespace {

const Error errAlreadyEnrolled =
    Error::New("this installation is already enrolled; revoke centrally before creating a new installation");
const Error errOtherServer = Error::New("renew pairing on the original central server to preserve queued history");
const Error errOtherCollector =
    Error::New("replacement code belongs to a different site collector; queued history was preserved");

}  // namespace

Status Runtime::Enroll(const Context& ctx, std::string_view server, std::string_view code, std::string_view name) {
  SC_ASSIGN_OR_RETURN(const std::string origin, serverURL(server));
  // Held across the server call and the save: nothing may read or change
  // the identity in between.
  std::lock_guard lock(mu);
  if (!identity.Token.empty() && !identity.Unauthorized) return Fail(errAlreadyEnrolled);
  if (!identity.Token.empty()) {
    // Queued records belong to this pairing: it is renewed only where it was
    // made, and only for the same site collector (checked below).
    auto stored = serverURL(identity.Server);
    if (origin != (stored ? *stored : identity.Server)) return Fail(errOtherServer);
  }
  sc::Identity send;
  send.Server = origin;
  send.InstallationID = identity.InstallationID;
  send.SiteCollectorID = identity.SiteCollectorID;
  // No token: no "Authorization" header goes with the code.
  EnrollmentRequest request{std::string(code), identity.InstallationID, std::string(name), Platform, Version};
  SC_ASSIGN_OR_RETURN(sc::Identity paired, Client->Enroll(ctx, send, request));
  if (!identity.SiteCollectorID.empty() && paired.SiteCollectorID != identity.SiteCollectorID)
    return Fail(errOtherCollector);
  paired.Unauthorized = false;
  SC_TRY(Outbox.Save(ctx, kIdentityKey, paired));
  identity = std::move(paired);
  return Ok();
}

}  // namespace sc
