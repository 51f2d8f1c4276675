// A full store in the middle of a group commit. SQLite may answer "database
// or disk is full" at any statement, and then sometimes rolls back the whole
// transaction instead of the one statement. Whatever statement meets it,
// every store is either kept or refused with the storage-limit error, and
// no record that fits is lost to another operation's failure.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "collector/store/full_disk.h"
#include "collector/store/outbox.h"
#include "collector/store/store_testing.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc {
namespace {

using ::sc::testing::ExpectConsistent;
using ::sc::testing::FullDisk;
using ::sc::testing::Gate;
using ::sc::testing::JoinWithin;
using ::sc::testing::MustOpen;
using ::sc::testing::ObservationID;
using ::sc::testing::ObservationOfSize;
using ::sc::testing::TempDir;
using ::sc::testing::WaitUntil;

const Context kBg = Context::Background();
constexpr int64_t kMiB = 1'048'576;

constexpr size_t kRecordBytes = 4'000;

// Each record comes from a generator of its own, so that its statistics add
// rows (and now and then a page) of their own.
Observation Record(int i) { return ObservationOfSize(ObservationID(i), fmt::format("gen-{}", i), kRecordBytes); }

// Runs `n` stores of `Record(1..n)`: the first holds the connection at the
// gate until the others have queued behind it, so that they commit as one
// group. `whileHeld` runs at that moment. Gives each store's result.
std::vector<Status> StoreAsOneGroup(Outbox& outbox, Gate& gate, int n, const std::function<void()>& whileHeld) {
  std::vector<Status> results(static_cast<size_t>(n), Ok());
  gate.Arm();
  std::vector<std::thread> threads;
  threads.emplace_back([&] { results[0] = outbox.Put(kBg, Record(1)); });
  EXPECT_TRUE(gate.WaitEntered());
  for (int i = 2; i <= n; ++i) threads.emplace_back([&, i] { results[static_cast<size_t>(i - 1)] = outbox.Put(kBg, Record(i)); });
  EXPECT_TRUE(WaitUntil([&] { return outbox.QueuedOperations() == static_cast<size_t>(n - 1); },
                        "the other stores to queue behind the first"));
  whileHeld();
  gate.Open();
  for (auto& t : threads) JoinWithin(t, "a store");
  return results;
}

// Every result is success or the storage-limit error itself; gives the
// number stored.
int CountStored(const std::vector<Status>& results) {
  int stored = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      ++stored;
      continue;
    }
    EXPECT_EQ(results[i].error(), errStorageLimit) << "store " << i + 1 << ": " << results[i].error().text();
  }
  return stored;
}

// A state record of `fill` bytes takes most pages of a 1 MiB store, so that
// only some records still fit under its page cap while the payload budget
// is far away: the page cap, not the budget, refuses.
void FillNearTheCap(Outbox& outbox, size_t fill) {
  ASSERT_TRUE(outbox.Save(kBg, "diagnostic/fill", std::string(fill, 'f')));
}

// Which statement meets the page cap first (the insert, a trigger's write,
// or the statistics upsert of a new generator) depends on how full the file
// is; the fill moves through two records' worth of pages a page at a time.
TEST(FullStoreTest, ConcurrentStoresAtTheCeilingKeepEveryRecordThatFits) {
  constexpr int kStores = 24;
  bool statisticsMetTheCap = false;
  for (size_t fill = 786'000; fill < 786'000 + 8 * 4096; fill += 4096) {
    SCOPED_TRACE(fmt::format("fill {}", fill));
    int fitsAlone = 0;
    {
      TempDir tmp;
      auto outbox = MustOpen(tmp.path(), kMiB);
      FillNearTheCap(*outbox, fill);
      for (int i = 1; i <= kStores; ++i) {
        const Status st = outbox->Put(kBg, Record(i));
        if (st) {
          ++fitsAlone;
        } else {
          EXPECT_EQ(st.error(), errStorageLimit) << st.error().text();
        }
      }
    }
    ASSERT_GT(fitsAlone, 2);
    ASSERT_LT(fitsAlone, kStores - 2) << "the ceiling must refuse some of them";

    TempDir tmp;
    Gate gate;
    auto outbox = MustOpen(tmp.path(), kMiB, gate.Source());
    FillNearTheCap(*outbox, fill);
    const int stored = CountStored(StoreAsOneGroup(*outbox, gate, kStores, [] {}));
    EXPECT_EQ(stored, fitsAlone) << "stored together vs. one at a time";
    EXPECT_TRUE(outbox->full) << "SQLite reported the database full";
    auto stats = outbox->Stats(kBg);
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->Depth, stored);
    EXPECT_EQ(stats->Bytes, stored * int64_t{kRecordBytes});
    ExpectConsistent(outbox->path());
    statisticsMetTheCap |= outbox->statisticsLost.load();
  }
  EXPECT_TRUE(statisticsMetTheCap) << "no fill made a statistics write meet the cap";
}

// The disk fills up at a chosen statement while a group is committed: the
// first store holds the connection (its record already inserted), the
// others wait to be committed as one group, and the fault is armed.
TEST(FullStoreTest, FullDiskAtAnyStatementKeepsOrRefusesEachStore) {
  constexpr int kStores = 8;
  struct Case {
    const char* name;
    std::function<void(FullDisk&, std::atomic<bool>& statisticsFault)> arm;
    bool wantStored;      // every store kept (else every store refused)
    bool wantIncomplete;  // the statistics report says counts were lost
  };
  const Case cases[] = {
      {"insert: no room for the rollback journal",
       [](FullDisk& disk, auto&) { disk.Refuse(FullDisk::kJournal, FullDisk::kUntilCleared); }, false, false},
      {"statistics upsert: the disk fills as each operation's statistics are written",
       [](FullDisk&, std::atomic<bool>& statisticsFault) { statisticsFault = true; }, true, true},
      {"commit: no room to grow the database file",
       [](FullDisk& disk, auto&) { disk.Refuse(FullDisk::kDatabase, FullDisk::kUntilCleared); }, false, false},
      {"commit: once, then there is room again",
       [](FullDisk& disk, auto&) { disk.Refuse(FullDisk::kDatabase, 1); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullDisk disk;
    TempDir tmp;
    Gate gate;
    std::atomic<bool> statisticsFault{false};
    // Called right before an operation writes its statistics.
    TimeSource now = [&, inner = gate.Source()] {
      const Time t = inner();
      if (statisticsFault) disk.Refuse(FullDisk::kJournal, 1);
      return t;
    };
    auto outbox = MustOpen(tmp.path(), 0, now);
    const auto results = StoreAsOneGroup(*outbox, gate, kStores, [&] { c.arm(disk, statisticsFault); });
    statisticsFault = false;
    const int refused = disk.Refused();
    disk.Clear();
    EXPECT_GT(refused, 0) << "the fault was met";

    EXPECT_EQ(CountStored(results), c.wantStored ? kStores : 0);
    EXPECT_TRUE(outbox->full) << "SQLite reported the disk full";
    auto stats = outbox->Stats(kBg);
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->Depth, c.wantStored ? kStores : 0);
    auto report = outbox->Statistics(kBg, true);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->Incomplete, c.wantIncomplete);
    if (!c.wantIncomplete) {
      EXPECT_EQ(report->Lifetime.SuccessfulPulls, uint64_t(stats->Depth));
    }
    ExpectConsistent(outbox->path());

    // With room again the store goes on.
    EXPECT_TRUE(outbox->Put(kBg, Record(100)));
    EXPECT_EQ(outbox->Stats(kBg)->Depth, stats->Depth + 1);
  }
}

}  // namespace
}  // namespace sc
