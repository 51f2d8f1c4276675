// On Windows the installed service updates itself when the start-up
// decision allows it.
#include "app/update.h"

namespace sc::app {

void configureUpdateApplier(Runtime& runtime, const options& opts) {
  if (Runtime::UpdateApplier applier = decideUpdateApplier(opts, UpdateApplierSetup{})) {
    runtime.SetUpdateApplier(std::move(applier));
  }
}

}  // namespace sc::app
