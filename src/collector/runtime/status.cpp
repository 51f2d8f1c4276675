// The status snapshot shown by the setup page.
#include "collector/runtime/runtime.h"

namespace sc {

namespace {

constexpr std::string_view kExternalUpdateRequired = "external_update_required";

}  // namespace

sc::UpdateStatus Runtime::updateStatusLocked() {
  // This collector has no update applier: it is updated from outside.
  sc::UpdateStatus status;
  status.State = kExternalUpdateRequired;
  status.CurrentVersion = Version;
  return status;
}

Result<RuntimeStatus> Runtime::StatusSnapshot(const Context& ctx) {
  RuntimeStatus status;
  SC_ASSIGN_OR_RETURN(status.Queue, Outbox.Stats(ctx));
  status.Clock = Clock->Status();
  status.ClockSynchronized = status.Clock.Synchronized;
  if (auto statistics = statisticsSnapshot(ctx, status.ClockSynchronized)) {
    if (statistics->Incomplete) status.StatisticsError = kStatisticsIncompleteText;
    status.Statistics = std::move(*statistics);
  } else {
    status.StatisticsError = kStatisticsUnavailableText;
  }

  std::lock_guard lock(mu);
  status.Devices = devices;
  status.Performance = collectionPerformanceLocked();
  status.Polling = pollingStatusLocked();
  status.Assignments = configuration.Assignments;
  status.Update = updateStatusLocked();
  status.Enrolled = !identity.Token.empty();
  status.Unauthorized = identity.Unauthorized;
  status.Server = identity.Server;
  status.SiteCollectorID = identity.SiteCollectorID;
  status.Version = Version;
  status.LastError = lastError;
  return status;
}

}  // namespace sc
