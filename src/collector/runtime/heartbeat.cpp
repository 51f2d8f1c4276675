// The heartbeat and the statistics snapshot it carries.
#include <algorithm>

#include "collector/runtime/runtime.h"

namespace sc {

namespace {

bool hasCapability(const Configuration& c, std::string_view capability) {
  return std::find(c.Capabilities.begin(), c.Capabilities.end(), capability) != c.Capabilities.end();
}

}  // namespace

// Copies the collector IDs under `mu`, then reads the store with the lock released, so a slow
// query does not hold up other users of the configuration. A store error is returned to the
// caller.
Result<CollectorStatistics> Runtime::statisticsSnapshot(const Context& ctx, bool clockSynchronized) {
  std::vector<std::string> current;
  {
    std::lock_guard lock(mu);
    current.reserve(configuration.Assignments.size());
    for (const Assignment& a : configuration.Assignments) current.push_back(a.CollectorID);
  }
  SC_ASSIGN_OR_RETURN(CollectorStatistics statistics, Outbox.Statistics(ctx, clockSynchronized));
  // `std::binary_search` below needs ascending order, and the assignments come in whatever order
  // the configuration lists them.
  std::sort(current.begin(), current.end());
  // Counters of assignments that are gone stay in the store but are not
  // reported.
  std::erase_if(statistics.Generators,
                [&](const auto& entry) { return !std::binary_search(current.begin(), current.end(), entry.first); });
  return statistics;
}

Status Runtime::Heartbeat(const Context& ctx) {
  // One copy serves the whole pass, so `authError` can tell a refusal of this token from one that
  // a re-enrollment has since replaced.
  const sc::Identity id = Identity();
  if (id.Token.empty()) return Ok();  // not enrolled
  // Unlike a failed statistics read, a failure here ends the pass and no heartbeat is sent.
  SC_ASSIGN_OR_RETURN(QueueStats queue, Outbox.Stats(ctx));

  sc::Heartbeat heartbeat;
  bool statistics, sitePolling, healthy;
  const bool synchronized = Clock->Status().Synchronized;
  {
    std::lock_guard lock(mu);
    for (const Assignment& a : configuration.Assignments) heartbeat.AppliedRevisions[a.CollectorID] = a.ConfigRevision;
    statistics = hasCapability(configuration, kCollectorStatisticsCapability);
    sitePolling = hasCapability(configuration, kSitePollingCapability);
    if (sitePolling) heartbeat.AppliedSiteRevision = configuration.SiteRevision;
    healthy = lastError.empty();
  }
  // All three conditions must hold: a synchronized clock and an empty `lastError` with one
  // quarantined record still give "degraded".
  heartbeat.Status = synchronized && queue.Quarantined == 0 && healthy ? "running" : "degraded";
  heartbeat.Version = Version;
  heartbeat.Platform = Platform;
  heartbeat.QueueDepth = queue.Depth;
  heartbeat.OldestQueuedAt = queue.Oldest;
  // `statisticsSnapshot` locks `mu` itself, so it is called only after the block above has
  // released it.
  if (statistics) {
    // Without statistics the heartbeat still goes: it is the sign of life.
    if (auto snapshot = statisticsSnapshot(ctx, synchronized)) {
      snapshot->Performance = collectionPerformance();
      heartbeat.Statistics = std::move(*snapshot);
    }
  }
  if (Status sent = Client->Heartbeat(ctx, id, heartbeat); !sent) return Fail(authError(sent.error()));
  return Ok();
}

}  // namespace sc
