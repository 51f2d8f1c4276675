// The Win32 structures that the service facility hands to the service
// control manager, built from its plain records (service_manager.h); kept
// in a header of their own so that tests check the exact structures.
#pragma once

#include <windows.h>

#include <vector>

#include "platform/service_manager.h"

namespace sc::service {

// SERVICE_FAILURE_ACTIONSW with its SC_ACTION array, which it points into
// (hence neither copied nor moved).
class Win32FailureActions {
 public:
  explicit Win32FailureActions(const FailureActionsRecord& record) {
    for (const auto& a : record.actions)
      actions_.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(a.type), a.delayMilliseconds});
    actions_data_.dwResetPeriod = record.resetPeriodSeconds;
    actions_data_.lpRebootMsg = nullptr;
    actions_data_.lpCommand = nullptr;
    actions_data_.cActions = static_cast<DWORD>(actions_.size());
    actions_data_.lpsaActions = actions_.empty() ? nullptr : actions_.data();
    flag_.fFailureActionsOnNonCrashFailures = record.failureActionsOnNonCrashFailures ? TRUE : FALSE;
  }
  Win32FailureActions(const Win32FailureActions&) = delete;
  Win32FailureActions& operator=(const Win32FailureActions&) = delete;

  SERVICE_FAILURE_ACTIONSW* actions() { return &actions_data_; }
  SERVICE_FAILURE_ACTIONS_FLAG* flag() { return &flag_; }

 private:
  std::vector<SC_ACTION> actions_;
  SERVICE_FAILURE_ACTIONSW actions_data_{};
  SERVICE_FAILURE_ACTIONS_FLAG flag_{};
};

// The plain record of what the manager reports (QueryServiceConfig2W).
inline FailureActionsRecord FromWin32(const SERVICE_FAILURE_ACTIONSW& fa, const SERVICE_FAILURE_ACTIONS_FLAG* flag) {
  FailureActionsRecord r;
  r.resetPeriodSeconds = fa.dwResetPeriod;
  for (DWORD i = 0; i < fa.cActions && fa.lpsaActions; ++i)
    r.actions.push_back({static_cast<uint32_t>(fa.lpsaActions[i].Type), fa.lpsaActions[i].Delay});
  r.failureActionsOnNonCrashFailures = flag && flag->fFailureActionsOnNonCrashFailures;
  return r;
}

}  // namespace sc::service
