// Durability under a power cut: the store on a disk that keeps only what
// was made durable (testing/power_cut_vfs.h). A commit reported done
// survives a cut right after it, and a cut at any step of an operation
// leaves a store that opens, agrees with itself, and holds the operation
// whole or not at all.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "collector/store/outbox.h"
#include "collector/store/store_testing.h"
#include "testing/control_fixtures.h"
#include "testing/power_cut_vfs.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using Loss = testing::PowerCutVfs::Loss;
using ::sc::testing::MakeObservation;
using ::sc::testing::ObservationID;

const Context kBg = Context::Background();
constexpr Loss kLosses[] = {Loss::kUnsynced, Loss::kSomeUnsynced, Loss::kTornLast};

std::unique_ptr<Outbox> Open(const std::string& dir) {
  return testing::MustOpen(dir, 0, [] { return testing::kAcquired; });
}

// The rows of table `t` in the database at `path`.
int64_t Rows(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  int64_t rows = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    rows = sqlite3_column_int64(st, 0);
  else
    ADD_FAILURE() << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The disk under the store: in rollback-journal mode a commit ends when its
// journal is deleted, and that deletion is durable only once the folder is
// synced. At synchronous=FULL SQLite does not ask for that sync, so the
// last commit before a cut comes back as a hot journal and is rolled back;
// at EXTRA it asks, and every commit stays.
TEST(PowerCutTest, TheLastCommitSurvivesOnlyWhenItsJournalsDeletionIsSynced) {
  auto vfs = testing::InstallPowerCutVfs();
  ASSERT_TRUE(vfs);
  for (const auto& [synchronous, kept] : {std::pair{"FULL", 1}, std::pair{"EXTRA", 2}}) {
    SCOPED_TRACE(synchronous);
    testing::TempDir dir;
    const std::string path = dir.Join("t.sqlite");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = fmt::format(
        "PRAGMA journal_mode=DELETE; PRAGMA synchronous={}; CREATE TABLE t(x); INSERT INTO t VALUES(1); "
        "INSERT INTO t VALUES(2);",
        synchronous);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    vfs->Cut(Loss::kUnsynced);
    sqlite3_close(db);
    ASSERT_TRUE(testing::Restored(*vfs));
    EXPECT_EQ(Rows(path), kept);
  }
}

TEST(PowerCutTest, AStoreReportedDoneSurvivesACutRightAfterIt) {
  auto vfs = testing::InstallPowerCutVfs();
  ASSERT_TRUE(vfs);
  testing::TempDir dir;
  {
    auto outbox = Open(dir.path());
    ASSERT_TRUE(outbox);
    ASSERT_TRUE(outbox->Put(kBg, MakeObservation(ObservationID(1), "gen-a")));
    ASSERT_TRUE(outbox->Put(kBg, MakeObservation(ObservationID(2), "gen-b")));
    vfs->Cut(Loss::kUnsynced);
  }
  ASSERT_TRUE(testing::Restored(*vfs));
  auto outbox = Open(dir.path());
  ASSERT_TRUE(outbox);
  auto pending = outbox->Pending(kBg, 10);
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(testing::IDs(*pending), (std::vector<std::string>{ObservationID(1), ObservationID(2)}));
  auto statistics = outbox->Statistics(kBg, true);
  ASSERT_TRUE(statistics) << statistics.error().text();
  EXPECT_EQ(statistics->Lifetime.SuccessfulPulls, 2u) << "each record's count is committed with it";
}

// Everything the cases below change, as one text: the eligible records,
// the queue and statistics figures, and the ledger's receipt.
std::string Summary(Outbox& outbox) {
  std::string out;
  auto pending = outbox.Pending(kBg, 10);
  EXPECT_TRUE(pending) << pending.error().text();
  out += "records:";
  if (pending)
    for (const auto& o : *pending) out += " " + o.ID;
  auto stats = outbox.Stats(kBg);
  EXPECT_TRUE(stats) << stats.error().text();
  if (stats) out += fmt::format("; depth {} bytes {}", stats->Depth, stats->Bytes);
  auto statistics = outbox.Statistics(kBg, true);
  EXPECT_TRUE(statistics) << statistics.error().text();
  if (statistics)
    out += fmt::format("; pulls {} delivered {}", statistics->Lifetime.SuccessfulPulls,
                       statistics->Lifetime.DeliveredRecords);
  auto receipt = outbox.CommandReceipt(kBg, testing::MakePermit(testing::kAcquired).ID);
  EXPECT_TRUE(receipt) << receipt.error().text();
  out += "; receipt ";
  out += receipt && *receipt ? json::Encode(**receipt) : "none";
  return out;
}

struct Operation {
  const char* name;
  std::function<void(Outbox&)> before;  // committed before the operation
  std::function<Status(Outbox&)> last;
};

std::vector<Operation> Operations() {
  const CommandPermit permit = testing::MakePermit(testing::kAcquired);
  const CommandReceipt claim{permit.ID, "unknown", "local_dispatch_claimed", testing::kAcquired, Time()};
  CommandReceipt accepted = claim;
  accepted.Status = "accepted";
  accepted.Code = "controller_transport_acknowledged";
  accepted.CompletedAt = testing::kAcquired.Add(std::chrono::seconds(1));
  auto putTwo = [](Outbox& o) {
    ASSERT_TRUE(o.Put(kBg, MakeObservation(ObservationID(1), "gen-a")));
    ASSERT_TRUE(o.Put(kBg, MakeObservation(ObservationID(2), "gen-b")));
  };
  return {
      {"a store", putTwo, [](Outbox& o) { return o.Put(kBg, MakeObservation(ObservationID(3), "gen-a")); }},
      {"an acknowledgement", putTwo,
       [](Outbox& o) {
         const std::vector<Observation> sent = {MakeObservation(ObservationID(1), "gen-a")};
         return o.Acknowledge(kBg, sent, testing::AcceptAll(sent));
       }},
      {"a command claim", putTwo,
       [=](Outbox& o) -> Status {
         SC_ASSIGN_OR_RETURN(bool inserted, o.ClaimCommand(kBg, permit, claim));
         return inserted ? Ok() : Fail("claimed before");
       }},
      {"a command's outcome",
       [=](Outbox& o) {
         putTwo(o);
         ASSERT_TRUE(o.ClaimCommand(kBg, permit, claim));
       },
       [=](Outbox& o) { return o.SaveCommandReceipt(kBg, accepted); }},
  };
}

// For each operation: the steps it takes on the disk, then a cut before
// each of them and right after the last, the kinds of loss taken in turn. A cut
// before the end fails the operation; the store reopens with its figures
// and statistics agreeing with its rows, and holds the state from before
// the operation or from after it, the latter whenever it was reported done.
TEST(PowerCutTest, ACutAtAnyStepLeavesTheOperationWholeOrNotAtAll) {
  auto vfs = testing::InstallPowerCutVfs();
  ASSERT_TRUE(vfs);
  int cuts = 0;
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    std::string before, after;
    uint64_t steps = 0;
    {
      testing::TempDir dir;
      auto outbox = Open(dir.path());
      ASSERT_TRUE(outbox);
      op.before(*outbox);
      before = Summary(*outbox);
      const uint64_t start = vfs->Steps();
      ASSERT_TRUE(op.last(*outbox));
      steps = vfs->Steps() - start;
      after = Summary(*outbox);
    }
    ASSERT_NE(before, after);
    ASSERT_GE(steps, 4u) << "journal, sync, database, sync and delete at least";
    for (uint64_t step = 1; step <= steps + 1; ++step) {
      const Loss loss = kLosses[step % std::size(kLosses)];
      SCOPED_TRACE(fmt::format("loss {}, cut before step {} of {}", static_cast<int>(loss), step, steps));
      testing::TempDir dir;
      Status done = Ok();
      {
        auto outbox = Open(dir.path());
        ASSERT_TRUE(outbox);
        op.before(*outbox);
        vfs->CutBefore(step, loss, step);
        done = op.last(*outbox);
        EXPECT_EQ(vfs->Off(), step <= steps);
        vfs->Cut(loss, step);
      }
      ASSERT_TRUE(testing::Restored(*vfs));
      ++cuts;
      EXPECT_EQ(bool(done), step > steps) << (done ? "" : done.error().text());
      auto outbox = Open(dir.path());
      ASSERT_TRUE(outbox) << "the store opens after every cut";
      const std::string now = Summary(*outbox);
      if (done) {
        EXPECT_EQ(now, after);
      } else {
        EXPECT_TRUE(now == before || now == after) << now << "\nbefore: " << before << "\nafter: " << after;
      }
      testing::ExpectConsistent(outbox->path());
    }
  }
  RecordProperty("cuts", cuts);
}

}  // namespace
}  // namespace sc
