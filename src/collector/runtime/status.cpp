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

void WriteJSON(json::Writer& w, const std::shared_ptr<const EncodedAssignments>& assignments) {
  if (assignments)
    w.RawText(assignments->json);
  else
    w.RawText("[]");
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
  status.Clock = Clock->Status();
  status.ClockSynchronized = status.Clock.Synchronized;

  // Under the lock the observations and the assignment list are shared,
  // not copied; the answer is encoded from their stored encodings after
  // the lock is released.
  std::vector<Assignment> changed;  // the list, when it differs from its last encoding
  {
    std::lock_guard lock(mu);
    if (encodedAssignments && encodedAssignments->list == configuration.Assignments)
      status.Assignments = encodedAssignments;
    else
      changed = configuration.Assignments;
    status.Devices = devices;
    status.Performance = collectionPerformanceLocked();
    status.Polling = pollingStatusLocked();
    status.Update = updateStatusLocked();
    status.Enrolled = !identity.Token.empty();
    status.Unauthorized = identity.Unauthorized;
    status.Server = identity.Server;
    status.SiteCollectorID = identity.SiteCollectorID;
    status.Version = Version;
    status.LastError = lastError;
  }
  if (!status.Assignments) {
    auto encoded = std::make_shared<EncodedAssignments>();
    encoded->list = std::move(changed);
    encoded->json = json::Encode(encoded->list);
    status.Assignments = encoded;
    std::lock_guard lock(mu);
    if (encoded->list == configuration.Assignments) encodedAssignments = std::move(encoded);
  }

  // The queue figures come with the statistics, in the same turn of the
  // store's connection; alone only when the statistics failed.
  std::vector<std::string> ids;
  ids.reserve(status.Assignments->list.size());
  for (const Assignment& a : status.Assignments->list) ids.push_back(a.CollectorID);
  if (auto statistics = statisticsSnapshot(ctx, status.ClockSynchronized, std::move(ids), &status.Queue)) {
    if (statistics->Incomplete) status.StatisticsError = kStatisticsIncompleteText;
    status.Statistics = std::move(*statistics);
  } else {
    status.StatisticsError = kStatisticsUnavailableText;
    SC_ASSIGN_OR_RETURN(status.Queue, Outbox.Stats(ctx));
  }
  return status;
}

}  // namespace sc
