#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/store/outbox.h"
#include "collector/store/sqlite.h"
#include "collector/store/store_testing.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using ::sc::testing::ExpectConsistent;
using ::sc::testing::MustOpen;
using ::sc::testing::WaitUntil;
using ::sc::testing::ObservationID;
using ::sc::testing::ObservationOfSize;
using ::sc::testing::TempDir;

const Context kBg = Context::Background();
constexpr int64_t kMiB = 1'048'576;

std::vector<std::string> ProbeFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".capacity-")) out.push_back(e.path().string());
  return out;
}

TEST(StorageLimitTest, ErrorIsRecognisedByIdentityThroughWrapsAndJoins) {
  EXPECT_EQ(errStorageLimit.text(), "site collector storage limit reached; collection paused");
  EXPECT_TRUE(Is(Error::Context("store observation", errStorageLimit), errStorageLimit));
  EXPECT_TRUE(Is(Error::Join({errStorageLimit, Error::New("disk probe failed")}), errStorageLimit));
  EXPECT_FALSE(Is(Error::New(errStorageLimit.text()), errStorageLimit));
}

TEST(StorageLimitTest, StorageErrorMapsOnlySQLiteFull) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path(), 0);
  const Error other = Error::New("database is locked");
  EXPECT_EQ(outbox->storageError(other), other);
  EXPECT_FALSE(outbox->full);
  const Error full = Error::Context("insert", Error::Wrap("database or disk is full", sqlite::errSQLiteFull));
  EXPECT_EQ(outbox->storageError(full), errStorageLimit);
  EXPECT_TRUE(outbox->full);
}

// The file is capped at seven eighths of a ceiling of 1 MiB or more; a
// smaller ceiling sets no cap.
TEST(StorageLimitTest, FileCapAppliesFromOneMiB) {
  struct Case {
    int64_t limit;
    bool wantFull;
  };
  const Case cases[] = {{kMiB, true}, {kMiB - 1, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    TempDir tmp;
    auto outbox = MustOpen(tmp.path(), c.limit);
    auto st = outbox->Save(kBg, "diagnostic/job-1", std::string(950'000, 'd'));
    EXPECT_EQ(!st && st.error() == errStorageLimit, c.wantFull);
    EXPECT_EQ(outbox->full.load(), c.wantFull);
  }
}

// 1 MiB - 1 byte has the same payload budget (917,504) and reserve
// (65,536) as 1 MiB but no page cap, so the payload figures alone decide.
TEST(StorageLimitTest, AdmissionFollowsTheOneMiBFigures) {
  struct Case {
    const char* name;
    std::vector<size_t> stored;
    bool wantAcquire;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"one byte below the refusal", {800'000, 51'967}, true},
      {"at 851,968 stored bytes", {800'000, 51'968}, false},
      {"above", {900'000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto outbox = MustOpen(tmp.path(), kMiB - 1);
    int id = 0;
    for (size_t bytes : c.stored) ASSERT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(++id), "gen", bytes)));
    auto st = outbox->CanAcquire(kBg);
    if (c.wantAcquire) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), errStorageLimit);
    }
  }
}

TEST(StorageLimitTest, PutRefusesARecordBeyondTheBudgetAndKeepsStoredRecords) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path(), kMiB - 1);
  ASSERT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(1), "gen", 851'968)));
  auto st = outbox->Put(kBg, ObservationOfSize(ObservationID(2), "gen", 65'537));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), errStorageLimit);
  EXPECT_FALSE(outbox->full);  // the budget refusal is not SQLite reporting full
  ASSERT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(3), "gen", 65'536)));  // exactly 917,504
  // With the budget spent, an id already stored is still a success.
  EXPECT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(3), "gen", 65'536)));
  auto stats = outbox->Stats(kBg);
  EXPECT_EQ(stats->Depth, 2);
  EXPECT_EQ(stats->Bytes, 917'504);
  auto report = outbox->Statistics(kBg, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->Lifetime.SuccessfulPulls, 2u);
  ExpectConsistent(outbox->path());
}

TEST(StorageLimitTest, OneMiBStoreRefusesNearTheCeilingAndResumesAfterAcknowledgement) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path(), kMiB);
  std::vector<Observation> stored;
  for (int i = 1; i <= 3; ++i) {
    stored.push_back(ObservationOfSize(ObservationID(i), "gen", 200'000));
    ASSERT_TRUE(outbox->Put(kBg, stored.back()));
  }
  ASSERT_TRUE(outbox->CanAcquire(kBg));
  // A big state record leaves the payload figures fine but uses the pages.
  ASSERT_TRUE(outbox->Save(kBg, "diagnostic/job-1", std::string(230'000, 'd')));
  auto st = outbox->CanAcquire(kBg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), errStorageLimit);
  // SQLite itself refuses to grow the file past the cap.
  st = outbox->Put(kBg, ObservationOfSize(ObservationID(9), "gen", 200'000));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errStorageLimit));
  EXPECT_TRUE(outbox->full);
  EXPECT_EQ(outbox->Stats(kBg)->Depth, 3);
  ExpectConsistent(outbox->path());

  ASSERT_TRUE(outbox->Acknowledge(kBg, {stored[0]}, testing::AcceptAll({stored[0]})));
  EXPECT_FALSE(outbox->full);
  EXPECT_TRUE(outbox->CanAcquire(kBg));
  EXPECT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(10), "gen", 100'000)));
  EXPECT_EQ(outbox->Stats(kBg)->Depth, 3);
}

TEST(StorageLimitTest, FullStoreProbesTheDiskBeforeAdmitting) {
  TempDir tmp;
  const std::string dir = tmp.Join("data");
  auto outbox = MustOpen(dir, kMiB);
  ASSERT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(1), "gen", 1'000)));
  auto st = outbox->Save(kBg, "diagnostic/job-1", std::string(950'000, 'd'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), errStorageLimit);
  ASSERT_TRUE(outbox->full);

  // The probe cannot create its file while the folder is gone.
  const std::string moved = tmp.Join("moved");
  std::filesystem::rename(dir, moved);
  st = outbox->CanAcquire(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errStorageLimit));
  EXPECT_TRUE(st.error().text().starts_with(errStorageLimit.text() + "\n")) << st.error().text();
  EXPECT_TRUE(outbox->full);

  std::filesystem::rename(moved, dir);
  EXPECT_TRUE(outbox->CanAcquire(kBg));
  EXPECT_FALSE(outbox->full);
  EXPECT_TRUE(ProbeFiles(dir).empty());
  EXPECT_EQ(outbox->Stats(kBg)->Depth, 1);
}

// The admission check runs before every acquisition; it must answer while
// another operation holds the connection waiting for the disk.
TEST(StorageLimitTest, AdmissionAnswersWhileAnotherOperationHoldsTheConnection) {
  struct Case {
    const char* name;
    size_t stored;
    bool wantAcquire;
  };
  const Case cases[] = {{"room", 1'000, true}, {"at the refusal", 851'968, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto outbox = MustOpen(tmp.path(), kMiB - 1);
    ASSERT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(1), "gen", c.stored)));

    // A second connection locks the file, so the next store waits in
    // SQLite's busy handler while holding the outbox's connection.
    auto other = ::sc::testing::Inspect(outbox->path());
    ASSERT_TRUE(other->Exec("BEGIN EXCLUSIVE"));
    std::jthread writer([&] { EXPECT_TRUE(outbox->Put(kBg, ObservationOfSize(ObservationID(2), "gen", 1'000))); });
    // The writer holds the connection once a caller with a short limit
    // cannot get it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto [probe, stop] = WithTimeout(kBg, std::chrono::milliseconds(5));
          auto st = outbox->Stats(probe);
          return !st && st.error() == errDeadlineExceeded;
        },
        "the writer to hold the connection"));

    auto [limited, cancel] = WithTimeout(kBg, std::chrono::seconds(2));
    auto st = outbox->CanAcquire(limited);
    if (c.wantAcquire) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), errStorageLimit);
    }
    // The writer did hold the connection all along.
    auto [probe, cancelProbe] = WithTimeout(kBg, std::chrono::milliseconds(20));
    auto stats = outbox->Stats(probe);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), errDeadlineExceeded);
    ASSERT_TRUE(other->Exec("ROLLBACK"));
  }
}

}  // namespace
}  // namespace sc
