// The status snapshot shown by the setup page.
#include "collector/runtime/runtime.h"

#include <cassert>

namespace sc {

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

std::vector<std::pair<std::string, int>> PerformanceOrder(const std::vector<Assignment>& list) {
  // The performance map takes each id once, from its last assignment.
  std::map<std::string_view, int> intervals;
  for (const Assignment& a : list) intervals.insert_or_assign(a.CollectorID, a.PollIntervalSeconds);
  std::vector<std::pair<std::string, int>> byID;
  byID.reserve(intervals.size());
  for (const auto& [id, interval] : intervals) byID.emplace_back(std::string(id), interval);
  return byID;
}

void WriteJSON(json::Writer& w, const LatestObservationList& devices) {
  w.Char('{');
  bool first = true;
  for (const auto& [id, latest] : devices) {
    if (!first) w.Char(',');
    first = false;
    w.String(id);
    w.Char(':');
    WriteJSON(w, latest);
  }
  w.Char('}');
}

void WriteJSON(json::Writer& w, const EncodedPerformance& performance) {
  w.Char('{');
  bool first = true;
  for (const auto& member : performance.members) {
    if (!first) w.Char(',');
    first = false;
    w.RawText(*member);
  }
  w.Char('}');
}

void WriteJSON(json::Writer& w, const StatusStatistics& statistics) {
  // The report is encoded with no generators and no performance, and the
  // generators' encoding takes the place of the empty object. The key
  // cannot appear anywhere else in that text: a quote inside a string is
  // escaped, and "performance", the only member after "generators", is
  // left out when empty.
  static constexpr std::string_view kEmpty = R"("generators":{})";
  CollectorStatistics report = statistics.report;
  report.Generators.clear();
  report.Performance.clear();
  const std::string text = json::Encode(report);
  const size_t at = text.rfind(kEmpty);
  assert(at != std::string::npos && "the report's field table always writes its generators");
  w.RawText(std::string_view(text).substr(0, at + kEmpty.size() - 2));
  w.RawText(statistics.generators);
  w.RawText(std::string_view(text).substr(at + kEmpty.size()));
}

void WriteJSON(json::Writer& w, const std::shared_ptr<const EncodedAssignments>& assignments) {
  if (assignments)
    w.RawText(assignments->json);
  else
    w.RawText("[]");
}

Result<RuntimeStatus> Runtime::StatusSnapshot(const Context& ctx) {
  RuntimeStatus status;
  status.Clock = Clock->Status();
  status.ClockSynchronized = status.Clock.Synchronized;

  // Under the lock the observations, the assignment list and the
  // performance figures are shared, not copied; the answer is encoded from
  // their stored encodings after the lock is released.
  std::shared_ptr<EncodedAssignments> changed;  // the list, when it differs from its last encoding
  {
    std::lock_guard lock(mu);
    if (!encodedAssignments || encodedAssignments->list != configuration.Assignments) {
      // A new list (rare): its order is taken here, so that every part of
      // the answer is of the same moment; it is encoded outside the lock.
      changed = std::make_shared<EncodedAssignments>();
      changed->list = configuration.Assignments;
      changed->byID = PerformanceOrder(changed->list);
      status.Assignments = changed;
    } else {
      status.Assignments = encodedAssignments;
    }
    status.Devices.reserve(devices.size());
    for (const auto& [id, latest] : devices) status.Devices.emplace_back(id, latest);
    status.Performance = encodedPerformanceLocked(status.Assignments->byID);
    status.Polling = pollingStatusLocked();
    status.Update = updateStatusLocked();
    status.Enrolled = !identity.Token.empty();
    status.Unauthorized = identity.Unauthorized;
    status.Server = identity.Server;
    status.SiteCollectorID = identity.SiteCollectorID;
    status.Version = Version;
    status.LastError = lastError;
  }
  if (changed) {
    changed->json = json::Encode(changed->list);
    std::lock_guard lock(mu);
    if (changed->list == configuration.Assignments) encodedAssignments = std::move(changed);
  }

  // The queue figures come with the statistics, in the same turn of the
  // store's connection; alone only when the statistics failed. Counters of
  // assignments that are gone stay in the store but are not reported.
  std::vector<std::string> ids;
  ids.reserve(status.Assignments->byID.size());
  for (const auto& [id, interval] : status.Assignments->byID) ids.push_back(id);
  StatusStatistics statistics;
  if (auto report = Outbox.Statistics(ctx, status.ClockSynchronized, &status.Queue, ids, statistics.generators)) {
    if (report->Incomplete) status.StatisticsError = kStatisticsIncompleteText;
    statistics.report = std::move(*report);
    status.Statistics = std::move(statistics);
  } else {
    status.StatisticsError = kStatisticsUnavailableText;
    SC_ASSIGN_OR_RETURN(status.Queue, Outbox.Stats(ctx));
  }
  return status;
}

}  // namespace sc
