#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "collector/runtime/runtime.h"
#include "collector/runtime/runtime_fixture.h"
#include "collector/store/errors.h"
#include "collector/transport/modbus_reader.h"
#include "modbus-sim/simulator.h"
#include "testing/wait.h"

namespace sc::testing {
namespace {

Context Background() { return Context::Background(); }

// Waits at most 10 s for a signal; long only when the test is failing.
bool Await(Signal& s) { return s.Receive(WithTimeout(Background(), 10s).first).has_value(); }

TEST(SchedulingTest, OneEndpointReadsInConfigurationOrderOthersInParallel) {
  RuntimeHarness h;
  h.TrustClock();
  h.Configure({ControllerAssignment("a1", 1502, 10), ControllerAssignment("b1", 1503, 10),
               ControllerAssignment("a2", 1502, 10)});
  std::mutex mu;
  std::map<int, int> inFlight, maxInFlight;
  std::vector<std::string> firstEndpointOrder;
  Signal a1Started, b1Started;
  std::atomic<bool> a1SawB1{false}, b1SawA1{false};
  h.reader->onRead = [&](const Context&, const Settings& s, uint16_t address) -> Status {
    {
      std::lock_guard lock(mu);
      maxInFlight[s.Port] = std::max(maxInFlight[s.Port], ++inFlight[s.Port]);
      if (s.Port == 1502 && address == kVersionRegister) firstEndpointOrder.push_back(s.DeviceID);
    }
    // The two endpoints' first reads wait for each other: both can only
    // pass when they run at the same time.
    if (address == kVersionRegister && s.DeviceID == "device-a1") {
      a1Started.TrySend();
      a1SawB1 = Await(b1Started);
    }
    if (address == kVersionRegister && s.DeviceID == "device-b1") {
      b1Started.TrySend();
      b1SawA1 = Await(a1Started);
    }
    std::lock_guard lock(mu);
    --inFlight[s.Port];
    return Ok();
  };

  h.Pass();

  EXPECT_TRUE(a1SawB1);
  EXPECT_TRUE(b1SawA1);
  EXPECT_EQ(maxInFlight[1502], 1);
  EXPECT_THAT(firstEndpointOrder, ::testing::ElementsAre("device-a1", "device-a2"));
  const auto stored = h.StoredObservations();
  ASSERT_EQ(stored.size(), 3u);
  for (const Observation& o : stored) EXPECT_TRUE(o.Complete) << o.CollectorID << " " << o.ErrorCode;
}

TEST(SchedulingTest, SimulatedControllersGetOneRequestAtATimePerEndpoint) {
  sim::Simulator simulator;
  sim::ControllerSpec spec;
  spec.Profile = sim::kProfileC;
  auto first = simulator.Start(spec);
  auto second = simulator.Start(spec);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  RuntimeHarness h;
  h.rt->Reader = std::make_shared<ModbusReader>();
  h.TrustClock();
  h.Configure({ControllerAssignment("a1", (*first)->Port(), 10),
               ControllerAssignment("b1", (*second)->Port(), 10),
               ControllerAssignment("a2", (*first)->Port(), 10)});

  h.Pass();

  const auto stored = h.StoredObservations();
  ASSERT_EQ(stored.size(), 3u);
  for (const Observation& o : stored) EXPECT_TRUE(o.Complete) << o.CollectorID << " " << o.ErrorCode;
  const sim::ControllerStats shared = (*first)->Stats();
  EXPECT_EQ(shared.MaxConcurrent, 1);
  EXPECT_EQ(shared.Connections, 1);  // both assignments on the one pooled connection
  EXPECT_EQ(shared.Requests, 2 * (*second)->Stats().Requests);
}

// While nothing is read (here: the pairing is unauthorized), the collection
// loop still closes controller connections that have idled too long.
TEST(SchedulingTest, TheCollectionLoopClosesIdleConnectionsWhileNothingIsRead) {
  sim::Simulator simulator;
  sim::ControllerSpec spec;
  spec.Profile = sim::kProfileC;
  spec.Animate = false;
  auto controller = simulator.Start(spec);
  ASSERT_TRUE(controller) << controller.error().text();
  RuntimeHarness h;
  auto reader = std::make_shared<ModbusReader>();
  reader->Clock = h.time.Source();
  h.rt->Reader = reader;
  h.TrustClock();
  h.Configure({ControllerAssignment("a", (*controller)->Port(), 10)});

  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, ctx = ctx] { h.rt->runCollection(ctx); });
  ASSERT_TRUE(WaitUntil([&] { return h.Stored() == 1; }, "the first acquisition stored"));
  {
    std::lock_guard lock(h.rt->mu);
    h.rt->identity.Unauthorized = true;
  }
  // Once any batch in progress has given the endpoint back, nothing more
  // is read.
  ASSERT_TRUE(WaitUntil([&] { return !h.rt->channel(h.rt->Assignments()[0].Settings).Full(); },
                        "the batch to end"));
  EXPECT_EQ((*controller)->Stats().Open, 1);
  h.time.Advance(ModbusReader::kIdleLimit + 1s);
  EXPECT_TRUE(WaitUntil([&] { return (*controller)->Stats().Open == 0; },
                        "the idle connection closed by the collection loop"));
  cancel();
  JoinWithin(loop, "the collection loop");
  EXPECT_EQ(h.Stored(), 1);
}

TEST(SchedulingTest, BusyEndpointIsNotDispatchedAgainUntilItsBatchEnds) {
  RuntimeHarness h;
  h.TrustClock();
  const Assignment a = ControllerAssignment("a", 1502, 1);
  h.Configure({a});
  Signal entered, release;
  std::atomic<int> versionReads{0};
  h.reader->onRead = [&](const Context&, const Settings&, uint16_t address) -> Status {
    if (address != kVersionRegister) return Ok();
    if (++versionReads == 1) {
      entered.TrySend();
      Await(release);
    }
    return Ok();
  };

  WaitGroup group;
  ASSERT_TRUE(h.rt->dispatch(Background(), group));
  ASSERT_TRUE(Await(entered));
  h.time.Advance(5s);  // the assignment is due several times over meanwhile
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(h.rt->dispatch(Background(), group));
  EXPECT_TRUE(h.rt->channel(a.Settings).Full());
  release.TrySend();
  group.Wait();

  EXPECT_EQ(versionReads, 1);
  EXPECT_EQ(h.Stored(), 1);
  EXPECT_FALSE(h.rt->channel(a.Settings).Full());

  // Once free, the endpoint's due assignment runs in the next pass.
  h.time.Set(*h.NextDue("a"));
  h.Pass();
  EXPECT_EQ(versionReads, 2);
  EXPECT_EQ(h.Stored(), 2);
}

TEST(SchedulingTest, PassedSlotsAreSkippedCountedAndRecorded) {
  RuntimeHarness h;
  h.TrustClock();
  h.Configure({ControllerAssignment("a", 1502, 10)});
  h.Pass();  // the first read puts the assignment on its grid
  const Time due = *h.NextDue("a");
  h.time.Set(due);
  h.reader->onRead = [&](const Context&, const Settings&, uint16_t address) -> Status {
    if (address == kVersionRegister) h.time.Advance(25s);
    return Ok();
  };

  h.Pass();

  EXPECT_EQ(h.NextDue("a"), due.Add(30s));
  EXPECT_EQ(h.Backoff("a"), std::nullopt);
  {
    std::lock_guard lock(h.rt->mu);
    EXPECT_EQ(h.rt->missed["a"], 2u);
  }
  EXPECT_EQ(h.rt->collectionPerformance()["a"].MissedDeadlines, std::optional<uint64_t>(2));
  auto stats = h.outbox->Statistics(Background(), true);
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(stats->Generators["a"].Lifetime.SkippedDeadlines, 2u);
  EXPECT_EQ(stats->Lifetime.SkippedDeadlines, 2u);
  EXPECT_FALSE(h.outbox->statisticsLost);
}

// A new assignment is read at once; then it keeps to a grid of its own,
// which is the same after a restart.
TEST(SchedulingTest, FirstReadIsImmediateThenEachAssignmentKeepsItsOwnGrid) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  std::map<std::string, Time> firstGrid;
  for (Duration restart : {0s, 3h + 7s}) {
    SCOPED_TRACE(::testing::Message() << "started " << restart.count() << " ns later");
    RuntimeHarness h;
    h.time.Advance(restart);
    h.TrustClock();
    std::vector<Assignment> list;
    for (size_t i = 0; i < ids.size(); ++i) list.push_back(ControllerAssignment(ids[i], 1502 + static_cast<int>(i), 10));
    h.Configure(list);
    h.reader->onRead = [&](const Context&, const Settings&, uint16_t address) -> Status {
      if (address == kVersionRegister) h.time.Advance(1500ms);
      return Ok();
    };
    const Time start = h.time.Now();
    h.Pass();
    EXPECT_EQ(h.Stored(), 3);  // all at once, each on its own endpoint
    const Time end = h.time.Now();
    std::set<int64_t> phases;
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      const Time next = *h.NextDue(id);
      // The three reads run at once and each moves the shared clock on by
      // 1.5 s, so an acquisition ended somewhere between start + 1.5 s and
      // `end`: its next slot is the first one after its own end.
      EXPECT_TRUE(next.After(start.Add(1500ms)));
      EXPECT_FALSE(next.After(end.Add(10s)));
      phases.insert(next.Sub(start).count() % Duration(10s).count());
      if (firstGrid.contains(id)) {
        EXPECT_EQ(next.Sub(firstGrid[id]).count() % Duration(10s).count(), 0) << "a different grid after a restart";
      }
      firstGrid[id] = next;
      std::lock_guard lock(h.rt->mu);
      EXPECT_EQ(h.rt->missed[id], 0u);
    }
    EXPECT_EQ(phases.size(), ids.size()) << "assignments that appeared together share a grid";
  }
}

// A first read that outlasts whole intervals counts them as skipped.
TEST(SchedulingTest, FirstReadLongerThanTheIntervalCountsSkippedSlots) {
  RuntimeHarness h;
  h.TrustClock();
  h.Configure({ControllerAssignment("a", 1502, 10)});
  h.reader->onRead = [&](const Context&, const Settings&, uint16_t address) -> Status {
    if (address == kVersionRegister) h.time.Advance(25s);
    return Ok();
  };
  h.Pass();
  const Time end = h.time.Now();
  EXPECT_TRUE(h.NextDue("a")->After(end));
  EXPECT_FALSE(h.NextDue("a")->After(end.Add(10s)));
  std::lock_guard lock(h.rt->mu);
  EXPECT_EQ(h.rt->missed["a"], 2u);
}

// The grids of a whole site fall evenly over the interval.
TEST(SchedulingTest, GridsOfASiteSpreadOverTheInterval) {
  const Time t = Time::FromUnix(1'800'000'000, 123'456'789);
  struct Case {
    Duration interval;
    int assignments;
  };
  for (const Case& c : {Case{10s, 1000}, Case{1s, 1000}, Case{86400s, 1000}}) {
    SCOPED_TRACE(::testing::Message() << c.interval.count() << " ns");
    constexpr int kBuckets = 10;
    std::vector<int> buckets(kBuckets);
    for (int i = 0; i < c.assignments; ++i) {
      const std::string id = fmt::format("generator-{:04d}", i);
      const Time slot = NextSlotAfter(t, id, c.interval);
      ASSERT_TRUE(slot.After(t));
      ASSERT_FALSE(slot.After(t.Add(c.interval)));
      EXPECT_EQ(NextSlotAfter(slot, id, c.interval), slot.Add(c.interval)) << "the slot itself is not after itself";
      EXPECT_EQ(NextSlotAfter(slot.Add(-1ns), id, c.interval), slot);
      ++buckets[slot.Sub(t).count() * kBuckets / c.interval.count()];
    }
    const int even = c.assignments / kBuckets;
    for (int n : buckets) {
      EXPECT_GT(n, even / 2);
      EXPECT_LT(n, even * 3 / 2);
    }
  }
}

TEST(SchedulingTest, FailuresBackOffNeverBeforeTheNextSlotAndACompleteReadResets) {
  RuntimeHarness h;
  h.TrustClock();
  h.Configure({ControllerAssignment("a", 1502, 3)});
  bool failing = false;
  h.reader->onRead = [&](const Context&, const Settings&, uint16_t address) -> Status {
    if (address != kVersionRegister) return Ok();
    h.time.Advance(500ms);  // every acquisition takes half a second
    if (failing) return Fail("connection refused");
    return Ok();
  };
  struct Step {
    bool fail;
    Duration nextDue;  // after the start
    std::optional<Duration> backoff;
  };
  const Step steps[] = {
      {true, 3s, 1s},              // ends 0.5: slot 3 is later than 0.5 + 1
      {true, 6s, 2s},              // ends 3.5: slot 6 is later than 3.5 + 2
      {true, 10500ms, 4s},         // ends 6.5: 6.5 + 4 is later than slot 9
      {true, 19s, 8s},             // ends 11: 11 + 8 is later than slot 13.5
      {false, 22s, std::nullopt},  // complete: the grid alone decides
      {true, 25s, 1s},             // the back-off starts again from 1 s
  };
  h.Pass();  // a complete first read puts the assignment on its grid
  const Time start = *h.NextDue("a");
  int64_t stored = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "attempt " << stored + 1);
    const Time due = *h.NextDue("a");
    h.time.Set(due.Add(-1ns));
    h.Pass();
    EXPECT_EQ(h.Stored(), stored) << "read before its due time";
    h.time.Set(due);
    failing = step.fail;
    h.Pass();
    EXPECT_EQ(h.Stored(), ++stored);
    EXPECT_EQ(h.NextDue("a"), start.Add(step.nextDue));
    EXPECT_EQ(h.Backoff("a"), step.backoff);
    EXPECT_EQ(h.rt->lastError, "");  // stored incomplete observations are not faults
  }
}

TEST(SchedulingTest, UnsynchronizedClockCountsAsAFailure) {
  RuntimeHarness h;  // the clock has never been checked
  h.Configure({ControllerAssignment("a", 1502, 10)});
  h.Pass();
  const auto stored = h.StoredObservations();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ErrorCode, "clock_unsynchronized");
  EXPECT_EQ(h.Backoff("a"), 1s);
}

TEST(SchedulingTest, InvalidAssignmentIsStoredAtEveryAttemptWithGrowingBackoff) {
  RuntimeHarness h;
  Assignment a = ControllerAssignment("a", 1502, 1);
  a.Settings.GatewayID.clear();
  h.Configure({a});
  std::atomic<int> reads{0};
  h.reader->onRead = [&](const Context&, const Settings&, uint16_t) -> Status {
    ++reads;
    return Ok();
  };
  const Duration delays[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  int64_t attempts = 0;
  for (Duration delay : delays) {
    SCOPED_TRACE(::testing::Message() << "attempt " << attempts + 1);
    if (attempts > 0) h.time.Set(*h.NextDue("a"));
    const Time due = h.time.Now();
    h.Pass();
    EXPECT_EQ(h.Stored(), ++attempts);
    EXPECT_EQ(h.Backoff("a"), delay);
    EXPECT_EQ(h.NextDue("a"), due.Add(delay));
  }
  EXPECT_EQ(reads, 0);
  for (const Observation& o : h.StoredObservations()) EXPECT_EQ(o.ErrorCode, "configuration_invalid");
}

TEST(SchedulingTest, FullStoreRefusesTheAcquisitionAndBacksOff) {
  RuntimeHarness h(4096);
  h.TrustClock();
  const Assignment a = ControllerAssignment("a", 1502, 10);
  h.Configure({a});
  // Fill the store up to its admission threshold.
  for (int i = 0; i < 100 && h.outbox->CanAcquire(Background()); ++i) {
    Observation filler{.ID = NewUUIDString(), .CollectorID = "filler", .ConfigRevision = 1};
    ASSERT_TRUE(h.outbox->Put(Background(), filler));
  }
  ASSERT_FALSE(h.outbox->CanAcquire(Background()));
  const int64_t before = h.Stored();
  std::atomic<int> reads{0};
  h.reader->onRead = [&](const Context&, const Settings&, uint16_t) -> Status {
    ++reads;
    return Ok();
  };

  const Status recorded = h.rt->record(Background(), a);
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(Is(recorded.error(), errStorageLimit)) << recorded.error().text();

  h.Pass();
  EXPECT_EQ(h.Stored(), before);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(h.Backoff("a"), 1s);
  EXPECT_EQ(h.rt->lastError, "collection/a: site collector storage limit reached; collection paused");
}

TEST(SchedulingTest, CancellingTheLoopStoresTheAcquisitionsInProgress) {
  RuntimeHarness h;
  h.TrustClock();
  h.Configure({ControllerAssignment("a", 1502, 10), ControllerAssignment("b", 1503, 10)});
  Signal aReading, bReading;
  std::atomic<int> returned{0};
  h.reader->onRead = [&](const Context& ctx, const Settings& s, uint16_t address) -> Status {
    if (address != kVersionRegister) return Ok();
    (s.Port == 1502 ? aReading : bReading).TrySend();
    ctx.Wait();
    std::this_thread::sleep_for(50ms);  // slow to notice the cancellation
    ++returned;
    return Fail(ctx.Err());
  };
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, ctx = ctx] { h.rt->runCollection(ctx); });
  ASSERT_TRUE(Await(aReading));
  ASSERT_TRUE(Await(bReading));
  cancel();
  loop.join();

  EXPECT_EQ(returned, 2);
  const auto stored = h.StoredObservations();
  ASSERT_EQ(stored.size(), 2u);
  for (const Observation& o : stored) EXPECT_EQ(o.ErrorCode, "read_failed");
}

// An acquired observation whose store fails: for want of a descriptor, or
// here because a folder stands where SQLite makes its journal; either way
// SQLite cannot open its journal until the cause goes away.
TEST(SchedulingTest, AFailedStoreIsTriedAgainWithinItsLimit) {
  struct Case {
    std::string name;
    int clearedAtWait;  // the retry wait at which the journal can be made again; 0: never
  };
  for (const Case& c : {Case{"cleared at the first retry", 1}, Case{"cleared at the third retry", 3},
                        Case{"never cleared", 0}}) {
    SCOPED_TRACE(c.name);
    RuntimeHarness h;
    h.TrustClock();
    const Assignment a = ControllerAssignment("a", 1502, 10);
    h.Configure({a});
    const std::filesystem::path obstacle = h.dir.Join("collector.sqlite-journal");
    // Put in place once the acquisition has passed the store's admission
    // check and is reading the controller.
    h.reader->onRead = [&](const Context&, const Settings&, uint16_t) -> Status {
      std::filesystem::create_directory(obstacle);
      return Ok();
    };
    int waits = 0;
    std::vector<Duration> pauses;
    h.rt->storeRetryWait = [&](const Context& ctx, Duration pause) {
      EXPECT_FALSE(ctx.Done());
      pauses.push_back(pause);
      if (++waits == c.clearedAtWait) {
        h.reader->onRead = nullptr;
        std::filesystem::remove(obstacle);
      }
      // The store's limit ends during the fifth pause when nothing changes.
      return waits < 5;
    };

    const Status recorded = h.rt->record(Background(), a);
    // The store's own failure while the obstacle stands, as a direct store
    // meets it.
    const Status direct = c.clearedAtWait > 0 ? Ok()
                                              : h.outbox->Put(Background(), Observation{.ID = NewUUIDString(),
                                                                                        .CollectorID = "other"});
    std::filesystem::remove(obstacle);

    if (c.clearedAtWait > 0) {
      ASSERT_TRUE(recorded) << recorded.error().text();
      EXPECT_EQ(waits, c.clearedAtWait);
      EXPECT_EQ(h.Stored(), 1);
      EXPECT_FALSE(h.outbox->statisticsLost);
      std::lock_guard lock(h.rt->mu);
      EXPECT_TRUE(h.rt->devices.contains("a"));
    } else {
      // Given up once the limit ended, and reported: nothing stored, the
      // statistics marked incomplete.
      ASSERT_FALSE(recorded);
      ASSERT_FALSE(direct);
      EXPECT_EQ(recorded.error().text(), direct.error().text());
      EXPECT_EQ(waits, 5);
      EXPECT_EQ(h.Stored(), 0);
      EXPECT_TRUE(h.outbox->statisticsLost);
    }
    // Pauses double from 50 ms, at most a second.
    const std::vector<Duration> doubling = {50ms, 100ms, 200ms, 400ms, 800ms};
    EXPECT_EQ(pauses, std::vector<Duration>(doubling.begin(), doubling.begin() + waits));
  }
}

// An acquisition whose store never succeeded shows as the assignment's
// fault, naming the store's error, and backs off.
TEST(SchedulingTest, AStoreThatKeepsFailingIsTheAssignmentsFault) {
  RuntimeHarness h;
  h.TrustClock();
  h.Configure({ControllerAssignment("a", 1502, 10)});
  const std::filesystem::path obstacle = h.dir.Join("collector.sqlite-journal");
  h.reader->onRead = [&](const Context&, const Settings&, uint16_t) -> Status {
    std::filesystem::create_directory(obstacle);
    return Ok();
  };
  int waits = 0;
  h.rt->storeRetryWait = [&](const Context&, Duration) { return ++waits < 3; };
  h.Pass();
  const Status direct = h.outbox->Put(Background(), Observation{.ID = NewUUIDString(), .CollectorID = "other"});
  std::filesystem::remove(obstacle);
  ASSERT_FALSE(direct);
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(h.Stored(), 0);
  EXPECT_EQ(h.rt->lastError, "collection/a: " + direct.error().text());
  EXPECT_EQ(h.Backoff("a"), 1s);
}

TEST(SchedulingTest, RecordKeepsTheLatestObservationAndSixtyOneTimings) {
  RuntimeHarness h;
  h.TrustClock();
  const Assignment a = ControllerAssignment("a", 1502, 10);
  h.Configure({a});
  for (int i = 0; i < 62; ++i) {
    h.time.Advance(1s);
    ASSERT_TRUE(h.rt->record(Background(), a));
  }
  EXPECT_TRUE(h.rt->uploadReady.TryReceive());
  EXPECT_FALSE(h.rt->uploadReady.TryReceive());  // one pending wake-up is enough
  std::lock_guard lock(h.rt->mu);
  const auto& history = h.rt->timings["a"];
  ASSERT_EQ(history.size(), 61u);
  EXPECT_EQ(history.front().AcquiredAt, h.time.Now());
  EXPECT_EQ(history.back().AcquiredAt, h.time.Now().Add(-60s));
  EXPECT_TRUE(history.front().Complete);
  EXPECT_TRUE(history.front().ClockSynchronized);
  EXPECT_EQ(h.rt->devices["a"]->observation.AcquiredAt, h.time.Now());
  EXPECT_TRUE(h.rt->devices["a"]->observation.Complete);
}

TEST(SchedulingTest, PollOnceReadsDueAssignmentsOnTheInjectedSchedule) {
  RuntimeHarness h;
  h.TrustClock();
  Assignment archived = ControllerAssignment("c", 1504, 7);
  archived.Archived = true;
  h.Configure({ControllerAssignment("a", 1502, 7), ControllerAssignment("b", 1503, 7), archived});
  const Time scheduled = h.time.Now().Add(100s);
  h.rt->scheduleNow = [&] { return scheduled; };

  ASSERT_TRUE(h.rt->PollOnce(Background()));
  EXPECT_EQ(h.Stored(), 2);
  EXPECT_EQ(h.NextDue("a"), scheduled.Add(7s));
  EXPECT_EQ(h.NextDue("b"), scheduled.Add(7s));
  EXPECT_EQ(h.NextDue("c"), std::nullopt);

  // Nothing is due any more at the same instant.
  ASSERT_TRUE(h.rt->PollOnce(Background()));
  EXPECT_EQ(h.Stored(), 2);
}

TEST(SchedulingTest, PollOnceRefusesWhenTheStoreIsFull) {
  RuntimeHarness h(4096);
  h.Configure({ControllerAssignment("a", 1502, 7)});
  for (int i = 0; i < 100 && h.outbox->CanAcquire(Background()); ++i)
    ASSERT_TRUE(h.outbox->Put(Background(), Observation{.ID = NewUUIDString(), .CollectorID = "filler"}));
  const Status polled = h.rt->PollOnce(Background());
  ASSERT_FALSE(polled);
  EXPECT_TRUE(Is(polled.error(), errStorageLimit)) << polled.error().text();
}

TEST(SchedulingTest, UnauthorizedPairingStopsAcquisitions) {
  RuntimeHarness h;
  h.TrustClock();
  const Assignment a = ControllerAssignment("a", 1502, 10);
  h.Configure({a});
  {
    std::lock_guard lock(h.rt->mu);
    h.rt->identity.Unauthorized = true;
  }
  h.Pass();
  EXPECT_EQ(h.Stored(), 0);
  EXPECT_EQ(h.NextDue("a"), std::nullopt);

  for (const Status& refused : {h.rt->record(Background(), a), h.rt->PollOnce(Background())}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "pairing is unauthorized; renew the enrollment code");
  }
  EXPECT_EQ(h.Stored(), 0);
}

}  // namespace
}  // namespace sc::testing
