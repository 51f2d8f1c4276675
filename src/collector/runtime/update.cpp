// The setup page's update controls for a collector that cannot update
// itself: it has no update applier, so the preference and the immediate
// check are refused and the state reads "external_update_required".
#include "collector/runtime/runtime.h"

namespace sc {

namespace {

const Error errUpdatesNeedService = Error::New(
    "automatic updates require the installed Windows service; use the platform installer or container image");
const Error errExternalUpdate = Error::New("use the platform installer or container image to update this installation");

}  // namespace

sc::UpdateStatus Runtime::UpdateStatus() {
  std::lock_guard lock(mu);
  return updateStatusLocked();
}

Status Runtime::SetAutoUpdate(const Context&, bool) { return Fail(errUpdatesNeedService); }

Status Runtime::RequestUpdateCheck() { return Fail(errExternalUpdate); }

void Runtime::SetUpdateApplier(UpdateApplier) {}

}  // namespace sc
