// Group commit of `Put` and `skippedStatistics`: concurrent operations share
// one transaction but each keeps its own result.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "collector/store/outbox.h"
#include "collector/store/store_testing.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using ::sc::testing::ExpectConsistent;
using ::sc::testing::Gate;
using ::sc::testing::MustOpen;
using ::sc::testing::WaitUntil;
using ::sc::testing::kAcquired;
using ::sc::testing::MakeObservation;
using ::sc::testing::ObservationID;
using ::sc::testing::ObservationOfSize;
using ::sc::testing::TempDir;

// Runs stores from several threads against one outbox and checks that sharing a transaction
// neither mixes up their results nor loses records. The first test relies on plain contention. The
// others pass a gate's source as the store's clock, so that an armed gate stops one `Put` midway
// while it holds the connection; other callers are then queued, cancelled or timed out before the
// gate opens. The order matters: the gate is armed before the holder starts, the holder has
// entered before anyone else calls, and the threads are joined before the final state is read.
const Context kBg = Context::Background();

// Budget 70,000 payload bytes: 128 records of 500 bytes fit, a record of
// 80,000 bytes never does.
constexpr int64_t kLimit = 80'000;

// Identifiers are split so that only the shared records collide: own records use 0 to 1507,
// refused ones 5000 to 6507 and shared ones 9000 to 9007. What has to fit is 136 * 500 = 68,000
// bytes, just below the budget, so a refusal can only come from a record of 80,000 bytes.
TEST(GroupCommitTest, ConcurrentPutsGetTheirOwnResults) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path(), kLimit);
  constexpr int kThreads = 16, kPerThread = 8;
  std::mutex startMu;
  std::condition_variable startCv;
  bool go = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock lock(startMu);
        // The predicate covers a thread that gets here after the notification as well as a
        // spurious wakeup. Releasing the threads together makes their operations overlap.
        startCv.wait(lock, [&] { return go; });
      }
      // Four threads share each collector name, so the counters of one collector are raised by
      // different callers.
      const std::string collector = fmt::format("gen-{}", t % 4);
      for (int i = 0; i < kPerThread; ++i) {
        // Its own record, a record every thread stores (one copy stays),
        // one the ceiling refuses, and a skipped deadline.
        EXPECT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(t * 100 + i), collector, 500)));
        EXPECT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(9000 + i), "gen-shared", 500)));
        auto refused = outbox->Put(kBg, ObservationOfSize(ObservationID(5000 + t * 100 + i), collector, 80'000));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(Is(refused.error(), errStorageLimit));
        EXPECT_TRUE(outbox->skippedStatistics(kBg, collector, 1));
      }
    });
  }
  {
    std::lock_guard lock(startMu);
    go = true;
    startCv.notify_all();
  }
  for (auto& th : threads) th.join();

  // 16 * 8 own records plus 8 shared ones make 136; the 16 attempts on a shared identifier leave
  // one copy.
  constexpr int kStored = kThreads * kPerThread + kPerThread;
  EXPECT_EQ(outbox->Stats(kBg)->Depth, kStored);
  EXPECT_FALSE(outbox->full);
  auto report = outbox->Statistics(kBg, true);
  ASSERT_TRUE(report) << report.error().text();
  // Successful pulls follow the records stored: neither the 120 repeated puts of shared records
  // nor the 128 refused ones may count.
  EXPECT_EQ(report->Lifetime.SuccessfulPulls, uint64_t{kStored});
  EXPECT_EQ(report->Lifetime.SkippedDeadlines, uint64_t{kThreads * kPerThread});
  EXPECT_EQ(report->Generators["gen-shared"].Lifetime.SuccessfulPulls, uint64_t{kPerThread});
  EXPECT_FALSE(report->Incomplete);
  {
    auto db = testing::Inspect(outbox->path());
    EXPECT_EQ(testing::QueryInt(*db, "SELECT COUNT(DISTINCT id) FROM outbox"), kStored);
    EXPECT_EQ(testing::QueryInt(*db, "SELECT COUNT(*) FROM outbox WHERE length(payload)<>500"), 0);
  }
  ExpectConsistent(outbox->path());
}

// The first operation holds the connection while the others queue behind it
// and then commit together: the refused and the duplicate ones change nothing
// and leave the others' changes intact.
TEST(GroupCommitTest, FailingOperationLeavesTheRestOfItsGroupIntact) {
  TempDir tmp;
  Gate gate;
  auto outbox = MustOpen(tmp.path(), kLimit, gate.Source());
  // The gate is not armed yet, so this record commits at once and can serve as the already stored
  // identifier below.
  ASSERT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(1), "gen-a", 500)));
  gate.Arm();
  std::thread holder([&] { EXPECT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(2), "gen-a", 500))); });
  ASSERT_TRUE(gate.WaitEntered());

  struct Case {
    Observation observation;
    bool ok;
  };
  const std::vector<Case> cases = {
      {ObservationOfSize(ObservationID(3), "gen-b", 500), true},
      {ObservationOfSize(ObservationID(4), "gen-b", 80'000), false},  // refused by the ceiling
      {ObservationOfSize(ObservationID(1), "gen-a", 500), true},      // already stored
      {ObservationOfSize(ObservationID(5), "gen-c", 500), true},
  };
  std::vector<std::thread> queued;
  for (const Case& c : cases) {
    // `c` refers to an element of `cases`, so the capture reaches into that vector, which has to
    // outlive the joins below.
    queued.emplace_back([&] {
      auto st = outbox->Put(kBg, c.observation);
      if (c.ok) {
        EXPECT_TRUE(st) << c.observation.ID << ": " << st.error().text();
      } else {
        ASSERT_FALSE(st) << c.observation.ID;
        EXPECT_TRUE(Is(st.error(), errStorageLimit));
      }
    });
  }
  queued.emplace_back([&] { EXPECT_TRUE(outbox->skippedStatistics(kBg, "gen-b", 2)); });
  // Five are expected, the four cases and the skipped deadline; the held operation is not counted.
  // A timeout only fails an EXPECT, so the test still goes on to open the gate and join its
  // threads.
  EXPECT_TRUE(WaitUntil([&] { return outbox->QueuedOperations() == cases.size() + 1; },
                        "every operation to queue behind the held one"));
  gate.Open();
  holder.join();
  for (auto& th : queued) th.join();

  auto db = testing::Inspect(outbox->path());
  EXPECT_EQ(testing::QueryTexts(*db, "SELECT id FROM outbox ORDER BY id"),
            (std::vector<std::string>{ObservationID(1), ObservationID(2), ObservationID(3), ObservationID(5)}));
  auto report = outbox->Statistics(kBg, true);
  ASSERT_TRUE(report) << report.error().text();
  // Identifiers 1, 2, 3 and 5 count. The repeated put of 1 succeeds without raising the total to
  // 5.
  EXPECT_EQ(report->Lifetime.SuccessfulPulls, 4u);
  EXPECT_EQ(report->Generators["gen-b"].Lifetime.SuccessfulPulls, 1u);
  EXPECT_EQ(report->Generators["gen-b"].Lifetime.SkippedDeadlines, 2u);
  ExpectConsistent(outbox->path());
}

TEST(GroupCommitTest, ContextEndingWhileQueuedStoresNothing) {
  TempDir tmp;
  Gate gate;
  auto outbox = MustOpen(tmp.path(), kLimit, gate.Source());
  gate.Arm();
  std::thread holder([&] { EXPECT_TRUE(outbox->Put(kBg, MakeObservation(ObservationID(1), "gen-a"))); });
  ASSERT_TRUE(gate.WaitEntered());

  auto [ctx, cancel] = WithCancel(kBg);
  // The waiter writes both results and they are read after its join, so they need no lock.
  // Starting from `Ok()` means that an error can only come from the calls.
  Status put = Ok(), skipped = Ok();
  std::thread waiter([&, ctx = ctx] {
    put = outbox->Put(ctx, MakeObservation(ObservationID(2), "gen-b"));
    skipped = outbox->skippedStatistics(ctx, "gen-b", 1);
  });
  EXPECT_TRUE(WaitUntil([&] { return outbox->QueuedOperations() == 1; }, "the store to queue"));
  cancel();
  // The join comes before the gate opens, which shows that a cancelled caller returns while the
  // connection is still held. The second call starts with an ended context and has to fail as
  // well.
  waiter.join();
  ASSERT_FALSE(put);
  EXPECT_TRUE(Is(put.error(), errCanceled));
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(Is(skipped.error(), errCanceled));
  gate.Open();
  holder.join();

  auto db = testing::Inspect(outbox->path());
  EXPECT_EQ(testing::QueryTexts(*db, "SELECT id FROM outbox"), std::vector<std::string>{ObservationID(1)});
  auto report = outbox->Statistics(kBg, true);
  ASSERT_TRUE(report) << report.error().text();
  // The collector must have no entry at all, not merely one with zero counts.
  EXPECT_EQ(report->Generators.count("gen-b"), 0u);
  EXPECT_EQ(report->Lifetime.SkippedDeadlines, 0u);
}

// A caller whose context has ended while the connection is held elsewhere
// holds nothing, so it must not hand the connection to the next caller.
TEST(GroupCommitTest, EndedWaiterDoesNotReleaseTheConnectionOfAnother) {
  TempDir tmp;
  Gate gate;
  auto outbox = MustOpen(tmp.path(), kLimit, gate.Source());
  gate.Arm();
  std::thread holder([&] { EXPECT_TRUE(outbox->Put(kBg, MakeObservation(ObservationID(1), "gen-a"))); });
  ASSERT_TRUE(gate.WaitEntered());

  auto [ended, cancel] = WithCancel(kBg);
  cancel();
  auto stats = outbox->Stats(ended);
  ASSERT_FALSE(stats);
  EXPECT_TRUE(Is(stats.error(), errCanceled));
  // The connection is still held: the next caller waits until its deadline.
  auto [shortCtx, stop] = WithTimeout(kBg, std::chrono::milliseconds(20));
  // Had the ended call released the connection, this one would get in while the holder is midway
  // through its store, and would succeed instead of timing out.
  auto next = outbox->Stats(shortCtx);
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), errDeadlineExceeded));

  gate.Open();
  holder.join();
  auto after = outbox->Stats(kBg);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->Depth, 1);
}

}  // namespace
}  // namespace sc
