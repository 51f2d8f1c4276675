// The status snapshot shown by the setup page.
#include "collector/runtime/runtime.h"

namespace sc {

namespace {

constexpr std::string_view kExternalUpdateRequired = "external_update_required";

}  // namespace

std::shared_ptr<const EncodedObservation> EncodeObservation(Observation observation) {
  auto latest = std::make_shared<EncodedObservation>();
  latest->json = json::Encode(observation);
  latest->observation = std::move(observation);
  return latest;
}

void WriteJSON(json::Writer& w, const std::shared_ptr<const EncodedObservation>& latest) {
  if (latest)
    w.RawText(latest->json);
  else
    w.Null();
}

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

  // Under the lock the observations are shared, not copied; the answer is
  // encoded from their stored encodings after the lock is released.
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
