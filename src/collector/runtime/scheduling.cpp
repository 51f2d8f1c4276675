// Collection scheduling: when each assignment is read, one user per
// controller endpoint, acquisitions with their time limits, and the
// per-assignment bookkeeping (due time, back-off, skipped slots, history,
// latest observation).
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "collector/profile/collect.h"
#include "collector/runtime/runtime.h"
#include "collector/store/errors.h"
#include "collector/transport/channel_key.h"
#include "collector/transport/modbus_reader.h"

namespace sc {

namespace {

// The pauses between attempts to store an acquired observation: doubling
// from the first to the last, within the store's 5 s limit.
constexpr Duration kFirstStoreRetryDelay = std::chrono::milliseconds(50);
constexpr Duration kMaxStoreRetryDelay = std::chrono::seconds(1);

}  // namespace

Time NextSlotAfter(const Time& t, std::string_view collectorID, Duration interval) {
  uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a
  for (unsigned char c : collectorID) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  const int64_t period = interval.count();
  const int64_t phase = static_cast<int64_t>(hash % static_cast<uint64_t>(period));
  const int64_t offset = ((t.UnixNano() - phase) % period + period) % period;
  return t.Add(Duration(period - offset));
}

Time Runtime::now() const { return timeNow ? timeNow() : Now(); }

Signal& Runtime::channelLocked(const std::string& key) { return channels.try_emplace(key).first->second; }

Signal& Runtime::endpointChannelLocked(const Settings& settings) {
  const std::pair<std::string_view, int> endpoint(settings.Host, settings.Port);
  if (auto it = endpointChannels.find(endpoint); it != endpointChannels.end()) return *it->second;
  Signal& busy = channelLocked(channelKey(settings));
  endpointChannels.emplace(std::pair<std::string, int>(settings.Host, settings.Port), &busy);
  return busy;
}

Signal& Runtime::channel(const Settings& settings) {
  std::lock_guard lock(mu);
  return endpointChannelLocked(settings);
}

std::vector<std::pair<Signal*, Runtime::plannedBatch>> Runtime::dueBatchesLocked(const Time& at) {
  std::vector<std::pair<Signal*, plannedBatch>> batches;
  std::map<Signal*, size_t> batchOf;
  const auto& list = configuration.Assignments;
  if (dueAhead.size() != list.size()) dueAhead.assign(list.size(), Time());
  for (size_t position = 0; position < list.size(); ++position) {
    const Assignment& a = list[position];
    if (a.Archived || dueAhead[position].After(at)) continue;
    auto due = nextDue.find(a.CollectorID);
    if (due != nextDue.end() && due->second.After(at)) {
      dueAhead[position] = due->second;
      continue;
    }
    Signal& busy = endpointChannelLocked(a.Settings);
    if (busy.Full()) continue;
    auto [it, added] = batchOf.try_emplace(&busy, batches.size());
    if (added) batches.emplace_back(&busy, plannedBatch{});
    batches[it->second].second.emplace_back(position, a);
  }
  return batches;
}

void Runtime::runCollection(const Context& ctx) {
  WaitGroup group;
  auto* modbus = dynamic_cast<ModbusReader*>(Reader.get());
  while (!ctx.Done()) {
    componentError("collection", ErrorOf(dispatch(ctx, group)));
    // Idle controller connections are closed also while nothing is read
    // (at most one sweep a second).
    if (modbus) modbus->CloseIdle();
    SleepFor(ctx, kCollectionTick);
  }
  group.Wait();
}

Status Runtime::dispatch(const Context& ctx, WaitGroup& group) {
  std::lock_guard lock(mu);
  if (identity.Unauthorized) return Ok();
  // This pass runs every tick over the whole list.
  for (auto& [busy, batch] : dueBatchesLocked(now())) {
    // A full channel: a batch, a diagnostic read or a control cycle is using
    // the endpoint; its assignments wait for a later pass.
    if (!busy->TrySend()) continue;
    group.Add();
    batchWorkers.Run([this, ctx, &group, busy, batch = std::move(batch)] {
      runBatch(ctx, batch);
      busy->TryReceive();
      group.Done();  // the last touch of anything outside this task
    });
  }
  return Ok();
}

void Runtime::runBatch(const Context& ctx, const plannedBatch& batch) {
  for (const auto& [position, a] : batch) {
    if (ctx.Done()) return;
    acquire(ctx, position, a);
  }
}

bool Runtime::stillAssignedLocked(size_t position, const Assignment& a) const {
  auto same = [&](const Assignment& c) {
    return c.CollectorID == a.CollectorID && c.ConfigRevision == a.ConfigRevision && !c.Archived;
  };
  const auto& list = configuration.Assignments;
  if (position < list.size() && same(list[position])) return true;
  return std::any_of(list.begin(), list.end(), same);
}

// One acquisition of a batch with its bookkeeping.
void Runtime::acquire(const Context& ctx, size_t position, const Assignment& a) {
  // Behind a waiting list change this waits for the change; the batch's
  // busy marker is held meanwhile, and no holder of the gate waits for it.
  auto gate = acquisitionGate.Shared(ctx);
  if (!gate) return;  // the collection is stopping

  Time due, start;
  bool firstRead = false;
  {
    std::lock_guard lock(mu);
    // The configuration may have changed since the pass planned the batch.
    if (!stillAssignedLocked(position, a)) return;
    start = now();
    auto it = nextDue.find(a.CollectorID);
    if (it != nextDue.end() && start.Before(it->second)) return;
    firstRead = it == nextDue.end();
    due = firstRead ? start : it->second;
  }
  if (acquisitionStarted) acquisitionStarted(due, start);

  Status recorded;
  {
    auto [limited, cancel] = WithTimeout(ctx, kAcquisitionLimit);
    recorded = record(limited, a);
  }
  const Time end = now();

  uint64_t skipped = 0;
  {
    std::lock_guard lock(mu);
    const Duration interval =
        std::max<Duration>(std::chrono::seconds(a.PollIntervalSeconds), kMinPollInterval);
    Time next;
    if (firstRead) {
      // The first read comes as soon as the assignment appears; then the
      // assignment moves onto its own grid. Assignments that appeared
      // together (all of them, after a start) would otherwise stay bunched
      // on the grid of that first burst, which every later round repeats.
      const Duration took = end.Sub(start);  // negative after the wall clock was set back
      if (took >= interval) skipped = static_cast<uint64_t>(took / interval);
      next = NextSlotAfter(end, a.CollectorID, interval);
    } else {
      // Stay on the grid; slots that have passed are skipped, not caught up.
      next = due.Add(interval);
      if (!next.After(end)) {
        skipped = static_cast<uint64_t>(end.Sub(next) / interval) + 1;
        next = next.Add(interval * static_cast<int64_t>(skipped));
      }
    }
    missed[a.CollectorID] += skipped;
    if (skipped > 0) performanceChangedLocked(a.CollectorID);

    auto device = devices.find(a.CollectorID);
    const bool complete = recorded && device != devices.end() && device->second->observation.Complete;
    if (complete) {
      readBackoff.erase(a.CollectorID);
    } else {
      auto previous = readBackoff.find(a.CollectorID);
      const Duration delay =
          previous == readBackoff.end() ? kFirstRetryDelay : std::min(2 * previous->second, kMaxRetryDelay);
      readBackoff[a.CollectorID] = delay;
      if (end.Add(delay).After(next)) next = end.Add(delay);
    }
    nextDue[a.CollectorID] = next;
  }

  if (skipped > 0) {
    auto [limited, cancel] = WithTimeout(WithoutCancel(ctx), kSkippedStatisticsLimit);
    if (!Outbox.skippedStatistics(limited, a.CollectorID, skipped)) Outbox.statisticsLost = true;
  }
  componentError("collection/" + a.CollectorID, ErrorOf(recorded));
}

Status Runtime::record(const Context& ctx, const Assignment& a) {
  if (Identity().Unauthorized) return Fail(errPairingUnauthorized);
  SC_TRY(Outbox.CanAcquire(ctx));
  Observation observation = Collect(ctx, *Reader, *Clock, a);
  // Encoded once, outside the lock: the stored record and every status read
  // to come use the same bytes.
  auto encoded = std::make_shared<EncodedObservation>();
  encoded->json = json::Encode(observation);
  {
    // The observation is acquired; storing it is not cut short when the
    // acquisition's context ends, and a failed store is tried again within
    // the store's limit (`Put` stores an id once however often it is
    // tried). The storage limit is a decision of the store, not a mishap,
    // and is not tried again.
    auto [limited, cancel] = WithTimeout(WithoutCancel(ctx), kStoreLimit);
    Duration pause = kFirstStoreRetryDelay;
    for (;;) {
      Status stored = Outbox.Put(limited, observation, encoded->json);
      if (stored) break;
      const bool again = !Is(stored.error(), errStorageLimit) && !limited.Done() &&
                         (storeRetryWait ? storeRetryWait(limited, pause) : SleepFor(limited, pause));
      if (!again) {
        Outbox.statisticsLost = true;
        return stored;
      }
      pause = std::min(2 * pause, kMaxStoreRetryDelay);
    }
  }
  const AcquisitionTiming timing{observation.AcquisitionStartedAt, observation.AcquiredAt, observation.Complete,
                                 observation.ClockSynchronized};
  encoded->observation = std::move(observation);
  std::shared_ptr<const EncodedObservation> latest = std::move(encoded);
  {
    std::lock_guard lock(mu);
    auto& history = timings[a.CollectorID];
    history.insert(history.begin(), timing);
    if (history.size() > kTimingHistory) history.resize(kTimingHistory);
    performanceChangedLocked(a.CollectorID);
    devices[a.CollectorID].swap(latest);
  }
  // The previous observation, if any, is released outside the lock.
  latest.reset();
  uploadReady.TrySend();
  return Ok();
}

std::map<std::string, CollectionPerformance> Runtime::collectionPerformance() {
  std::lock_guard lock(mu);
  return collectionPerformanceLocked();
}

std::map<std::string, CollectionPerformance> Runtime::collectionPerformanceLocked() {
  static const std::vector<AcquisitionTiming> kNone;
  std::map<std::string, CollectionPerformance> out;
  for (const Assignment& a : configuration.Assignments) {
    auto history = timings.find(a.CollectorID);
    CollectionPerformance p =
        MeasureCollection(a.PollIntervalSeconds, history == timings.end() ? kNone : history->second);
    auto count = missed.find(a.CollectorID);
    p.MissedDeadlines = count == missed.end() ? 0 : count->second;
    out[a.CollectorID] = std::move(p);
  }
  return out;
}

void Runtime::performanceChangedLocked(const std::string& collectorID) {
  if (auto it = encodedPerformance.find(collectorID); it != encodedPerformance.end()) it->second.member.reset();
}

EncodedPerformance Runtime::encodedPerformanceLocked(const std::vector<std::pair<std::string, int>>& byID) {
  static const std::vector<AcquisitionTiming> kNone;
  EncodedPerformance out;
  out.members.reserve(byID.size());
  // Both in byte order: one walk finds or makes each id's entry; entries
  // of ids not in the list are passed over.
  auto entry = encodedPerformance.begin();
  for (const auto& [id, interval] : byID) {
    while (entry != encodedPerformance.end() && entry->first < id) ++entry;
    if (entry == encodedPerformance.end() || entry->first != id)
      entry = encodedPerformance.emplace_hint(entry, id, performanceEntry{});
    performanceEntry& e = entry->second;
    if (!e.member || e.interval != interval) {
      auto history = timings.find(id);
      CollectionPerformance p = MeasureCollection(interval, history == timings.end() ? kNone : history->second);
      auto count = missed.find(id);
      p.MissedDeadlines = count == missed.end() ? 0 : count->second;
      auto member = std::make_shared<std::string>();
      json::EncodeMemberTo(*member, id, p);
      e.interval = interval;
      e.member = std::move(member);
    }
    out.members.push_back(e.member);
    ++entry;
  }
  return out;
}

Status Runtime::PollOnce(const Context& ctx) {
  if (Identity().Unauthorized) return Fail(errPairingUnauthorized);
  SC_ASSIGN_OR_RETURN(const LockHold gate, acquisitionGate.Shared(ctx));
  SC_TRY(Outbox.CanAcquire(ctx));

  const Time at = scheduleNow ? scheduleNow() : now();
  std::mutex resultsMu;
  std::vector<Error> results;  // in the order the groups failed
  {
    std::vector<std::jthread> tasks;
    std::lock_guard lock(mu);
    for (auto& [marker, batch] : dueBatchesLocked(at)) {
      Signal& busy = *marker;
      if (!busy.TrySend()) continue;
      for (const auto& [position, a] : batch)
        nextDue[a.CollectorID] = at.Add(std::chrono::seconds(a.PollIntervalSeconds));
      scheduleChangedLocked();
      tasks.emplace_back([this, ctx, &busy, &resultsMu, &results, batch = std::move(batch)] {
        auto [limited, cancel] = WithTimeout(ctx, kAcquisitionLimit);
        for (const auto& [position, a] : batch) {
          if (Status r = record(limited, a); !r) {
            std::lock_guard results_lock(resultsMu);
            results.push_back(r.error());
            break;
          }
        }
        busy.TryReceive();
      });
    }
  }
  if (!results.empty()) return Fail(results.front());
  return Ok();
}

}  // namespace sc
