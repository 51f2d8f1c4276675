/*
 * Turns a recovery policy into the manager's record: one restart action per delay, in the same
 * order, with the reset period cut to whole seconds (90.5 s gives 90) and delays to whole
 * milliseconds.
 */
#include "platform/service_manager.h"

#include <chrono>

namespace sc::service {

const Error errSettingUnsupported = Error::New("the service manager does not support this setting");

FailureActionsRecord BuildFailureActions(const Recovery& recovery) {
  using std::chrono::duration_cast;
  FailureActionsRecord r;
  r.resetPeriodSeconds = static_cast<uint32_t>(duration_cast<std::chrono::seconds>(recovery.resetPeriod).count());
  for (Duration d : recovery.restartDelays)
    r.actions.push_back({1, static_cast<uint32_t>(duration_cast<std::chrono::milliseconds>(d).count())});
  r.failureActionsOnNonCrashFailures = recovery.onNonCrashFailures;
  return r;
}

}  // namespace sc::service
