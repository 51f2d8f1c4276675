// Outside Windows the collector is updated through its package: the
// runtime never gets an applier, and its update state reads
// "external_update_required".
#include "app/update.h"

namespace sc::app {

void configureUpdateApplier(Runtime&, const options&) {}

}  // namespace sc::app
