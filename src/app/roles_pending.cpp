// Roles whose implementation arrives with later work. Each refuses clearly
// rather than pretending to succeed.
#include "app/roles.h"

namespace sc::app {

namespace {
Status NotAvailable(std::string_view role) {
  return Failf("{} is not available in this build of site-collector", role);
}
}  // namespace

Status runUpdateHelper(const Args&) { return NotAvailable("update-helper"); }
Status runUpdateRecovery(const Args&) { return NotAvailable("update-recover"); }

}  // namespace sc::app

namespace sc::app {
void configureUpdateApplier(Runtime&, const options&) {}
}  // namespace sc::app
