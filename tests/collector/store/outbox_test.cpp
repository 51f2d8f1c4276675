/*
 * Checks the outbox as a durable queue: records are put, numbered, handed out in batches, then
 * deleted by an acknowledgement or retained by a quarantine until released. Most steps use the
 * store's own calls, while `testing::Fill` and `testing::Inspect` reach the file directly for
 * large fills, older layouts and stored column values. The usage and latest-record tables are
 * derived from the outbox rows, which is why `ExpectConsistent` follows so many changes. The last
 * tests cover opening an older store, the cost of a delete, and files that cannot be opened as a
 * database.
 */
#include "collector/store/outbox.h"

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/store/store_testing.h"
#include "platform/paths.h"
#include "testing/permissions.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using ::sc::testing::ExpectConsistent;
using ::sc::testing::MustOpen;
using ::sc::testing::kAcquired;
using ::sc::testing::IDs;
using ::sc::testing::MakeObservation;
using ::sc::testing::ObservationID;
using ::sc::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const Context kBg = Context::Background();

// Keeps the order of its input, so comparing the result also checks the order in which records
// were returned.
std::vector<int64_t> Sequences(const std::vector<Observation>& observations) {
  std::vector<int64_t> out;
  for (const auto& o : observations) out.push_back(o.AcquisitionSequence);
  return out;
}

// Binary mode keeps the bytes as they are, which the comparison with the original content needs. A
// file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(OutboxTest, OpenCreatesPrivateDirectoryAndFile) {
  TempDir tmp;
  // None of these directories exists yet, so the store has to create the whole chain. The
  // outermost one is checked too, since its mode matters as much as that of the last.
  const std::string dir = tmp.Join("a/b/data");
  auto outbox = MustOpen(dir);
  ASSERT_TRUE(outbox);
  const std::string file = JoinPath(dir, "collector.sqlite");
  for (const auto& [path, mode] : {std::pair{dir, 0700u}, {tmp.Join("a"), 0700u}, {file, 0600u}}) {
    // Where no permission bits are returned, the comparison is skipped.
    if (auto bits = testing::PermissionBits(path)) {
      EXPECT_EQ(*bits, mode) << path;
    }
  }
  EXPECT_EQ(outbox->path(), file);
  // 10 * 1024 * 1024 * 1024 bytes, the limit in force when the caller passes none.
  EXPECT_EQ(outbox->limit(), 10'737'418'240);
}

TEST(OutboxTest, PutStoresEachIdOnceAndPendingReturnsItWithItsSequence) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path());
  const Observation obs = MakeObservation(ObservationID(1), "gen-a");
  ASSERT_TRUE(outbox->Put(kBg, obs));
  ASSERT_TRUE(outbox->Put(kBg, obs));
  Observation changed = obs;
  // The copy has the same identifier but another payload, so the comparison with `want` below
  // shows which of the two was kept.
  changed.Complete = false;
  ASSERT_TRUE(outbox->Put(kBg, changed));  // same id: kept as first stored

  auto stats = outbox->Stats(kBg);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Depth, 1);
  auto report = outbox->Statistics(kBg, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->Lifetime.SuccessfulPulls, 1u);  // counted once, when stored
  EXPECT_EQ(report->Lifetime.FailedPulls, 0u);
  // Bytes are the encoded size of the one payload kept, not the sum over the three puts.
  EXPECT_EQ(stats->Bytes, static_cast<int64_t>(json::Encode(obs).size()));
  ASSERT_TRUE(stats->Oldest);
  EXPECT_EQ(*stats->Oldest, obs.AcquiredAt);

  auto pending = outbox->Pending(kBg, 10);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  Observation want = obs;
  // The store assigns the number on insertion, so the expected copy has to be given it.
  want.AcquisitionSequence = 1;
  EXPECT_EQ(pending->front(), want);
  // A repeated id changes nothing, not even the numbering: the next record
  // follows without a gap.
  ASSERT_TRUE(outbox->Put(kBg, MakeObservation(ObservationID(2), "gen-a")));
  EXPECT_THAT(Sequences(*outbox->Pending(kBg, 10)), ElementsAre(1, 2));
  ExpectConsistent(outbox->path());
}

TEST(OutboxTest, StoredAcquisitionTimeIsUTC) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path());
  Observation obs = MakeObservation(ObservationID(1), "gen-a");
  // The offset is 5 h 30 min, so the value reads 17:30 local time and has to be stored as 12:00
  // UTC. The 120,000,000 ns become .12, without trailing zeros.
  obs.AcquiredAt = Time::FromUnix(1765800000, 120000000).WithOffset(5 * 3600 + 1800);
  ASSERT_TRUE(outbox->Put(kBg, obs));
  auto db = testing::Inspect(outbox->path());
  EXPECT_THAT(testing::QueryTexts(*db, "SELECT acquired_at FROM outbox"), ElementsAre("2025-12-15T12:00:00.12Z"));
}

// Collectors are stored round-robin: record i (1-based) belongs to collector
// (i-1) % collectors and has sequence i.
struct PendingCase {
  const char* name;
  int collectors;
  int records;
  int n;
  // In ascending order of sequence, the order in which `Pending` returns live and old records
  // together.
  std::vector<int64_t> want;
};

// Both ends are included; a `from` above `to` gives an empty list.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(OutboxTest, PendingMixesNewestPerCollectorWithOldestBacklog) {
  // One collector has a single newest record, 1000, so a batch of 500 is filled with the 499
  // oldest.
  std::vector<int64_t> oneThousand = Range(1, 499);
  oneThousand.push_back(1000);
  std::vector<int64_t> backlog = Range(1, 99);
  backlog.push_back(1000);
  // With an odd n the live part gets the larger half: 4 of 7, and the only place when n is 1.
  // Places it cannot fill go to the oldest records. With 2 collectors and 3 records the newest are
  // 2 and 3, and the backlog adds 1.
  const PendingCase cases[] = {
      // Latest rows are 10, 11, 12 (collectors 0..2 of 3, 4 records each).
      {"n=1 gives the single newest", 3, 12, 1, {12}},
      // 6 collectors, 12 records: latest are 7..12; live takes the 4 newest
      // (9..12) and replay the 3 oldest (1..3).
      {"n=7 takes 4 live and 3 oldest", 6, 12, 7, {1, 2, 3, 9, 10, 11, 12}},
      {"one collector, backlog 1000, batch 100", 1, 1000, 100, backlog},
      {"n=0 behaves as 500", 1, 1000, 0, oneThousand},
      {"n=1000 behaves as 500", 1, 1000, 1000, oneThousand},
      {"n=-3 behaves as 500", 1, 1000, -3, oneThousand},
      {"fewer records than asked", 2, 3, 100, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto outbox = MustOpen(tmp.path());
    std::vector<Observation> all;
    for (int i = 1; i <= c.records; ++i)
      all.push_back(MakeObservation(ObservationID(i), fmt::format("gen-{}", (i - 1) % c.collectors)));
    // Fills the file by its path, not through `Put`, so `Pending` also has to find rows that came
    // in past the open store.
    testing::Fill(outbox->path(), all);
    auto pending = outbox->Pending(kBg, c.n);
    ASSERT_TRUE(pending) << pending.error().text();
    EXPECT_THAT(Sequences(*pending), ElementsAreArray(c.want));
    // Records were inserted in order of identifier, so number i must belong to sequence i. This
    // ties each payload to the sequence attached to it.
    for (const auto& o : *pending) EXPECT_EQ(o.ID, ObservationID(static_cast<int>(o.AcquisitionSequence)));
  }
}

TEST(OutboxTest, AcknowledgementThatDoesNotMatchTheBatchDeletesNothing) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path());
  std::vector<Observation> sent;
  for (int i = 1; i <= 3; ++i) {
    sent.push_back(MakeObservation(ObservationID(i), "gen-a"));
    ASSERT_TRUE(outbox->Put(kBg, sent.back()));
  }
  const BatchResponse good = testing::AcceptAll(sent);
  struct Case {
    const char* name;
    // Changes a fresh copy of a valid answer, so each case departs from it in one way only.
    std::function<void(BatchResponse&)> spoil;
    const char* want;
  };
  // A wrong number of items is reported as incomplete, a wrong item as invalid. The repeated
  // identifier has the right count of three but leaves the third record unconfirmed, so comparing
  // counts would not be enough.
  const Case cases[] = {
      {"one item short", [](BatchResponse& r) { r.Items.pop_back(); }, "incomplete batch acknowledgement"},
      {"one item too many", [](BatchResponse& r) { r.Items.push_back(r.Items.front()); },
       "incomplete batch acknowledgement"},
      {"unknown id", [](BatchResponse& r) { r.Items[1].ID = ObservationID(99); }, "invalid batch acknowledgement"},
      {"same id twice", [](BatchResponse& r) { r.Items[2].ID = r.Items[0].ID; }, "invalid batch acknowledgement"},
      {"status rejected", [](BatchResponse& r) { r.Items[1].Status = "rejected"; }, "invalid batch acknowledgement"},
      {"ingestion sequence 0", [](BatchResponse& r) { r.Items[2].IngestionSequence = 0; },
       "invalid batch acknowledgement"},
      {"negative ingestion sequence", [](BatchResponse& r) { r.Items[0].IngestionSequence = -4; },
       "invalid batch acknowledgement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchResponse r = good;
    c.spoil(r);
    auto st = outbox->Acknowledge(kBg, sent, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // The items that did match are kept as well: a batch is deleted as a whole or not at all.
    EXPECT_EQ(outbox->Stats(kBg)->Depth, 3);
  }

  BatchResponse mixed = good;
  // A record reported as a duplicate is deleted just like an accepted one.
  mixed.Items[1].Status = "duplicate";
  std::swap(mixed.Items[0], mixed.Items[2]);  // order does not matter
  ASSERT_TRUE(outbox->Acknowledge(kBg, sent, mixed));
  EXPECT_EQ(outbox->Stats(kBg)->Depth, 0);
  ExpectConsistent(outbox->path());
}

TEST(OutboxTest, RetainedRecordsLeaveTheQueueUntilReleased) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path());
  // In order of storing, `a1` gets sequence 1, `b1` gets 2 and `a2` gets 3.
  const auto a1 = MakeObservation(ObservationID(1), "gen-a");
  const auto b1 = MakeObservation(ObservationID(2), "gen-b");
  const auto a2 = MakeObservation(ObservationID(3), "gen-a");
  for (const auto& o : {a1, b1, a2}) ASSERT_TRUE(outbox->Put(kBg, o));

  ASSERT_TRUE(outbox->Quarantine(kBg, {a2}, "sample is older than configured observation retention"));
  ExpectConsistent(outbox->path());
  auto pending = outbox->Pending(kBg, 500);
  ASSERT_TRUE(pending);
  EXPECT_THAT(IDs(*pending), ElementsAre(a1.ID, b1.ID));
  pending = outbox->Pending(kBg, 1);
  EXPECT_THAT(IDs(*pending), ElementsAre(b1.ID));  // a's newest eligible row is now a1 (sequence 1)

  auto stats = outbox->Stats(kBg);
  // A retained record leaves the queue but still counts in the depth, so 3 includes the one under
  // `Quarantined`.
  EXPECT_EQ(stats->Depth, 3);
  EXPECT_EQ(stats->Quarantined, 1);
  EXPECT_EQ(stats->QuarantineError, "sample is older than configured observation retention");

  auto rejected = outbox->RejectedAfter(kBg, 0, 20);
  ASSERT_TRUE(rejected);
  ASSERT_EQ(rejected->size(), 1u);
  EXPECT_EQ(rejected->front().ID, a2.ID);
  EXPECT_EQ(rejected->front().AcquisitionSequence, 3);
  // The cursor is exclusive: asking after 3 does not return record 3 again.
  EXPECT_TRUE(outbox->RejectedAfter(kBg, 3, 20)->empty());

  // Releasing has to restore the collector's newest record as well as the queue: `a2` with
  // sequence 3 then comes before `b1` with 2.
  ASSERT_TRUE(outbox->RetryQuarantine(kBg));
  ExpectConsistent(outbox->path());
  EXPECT_THAT(IDs(*outbox->Pending(kBg, 1)), ElementsAre(a2.ID));  // a2 is a's live record again
  stats = outbox->Stats(kBg);
  EXPECT_EQ(stats->Quarantined, 0);
  EXPECT_EQ(stats->QuarantineError, "");
  EXPECT_TRUE(outbox->RejectedAfter(kBg, 0, 20)->empty());

  // Deleting all of a collector's rows removes its latest-record entry.
  ASSERT_TRUE(outbox->Acknowledge(kBg, {a1, a2}, testing::AcceptAll({a1, a2})));
  auto db = testing::Inspect(outbox->path());
  EXPECT_THAT(testing::QueryTexts(*db, "SELECT collector_id FROM outbox_latest"), ElementsAre("gen-b"));
  ExpectConsistent(outbox->path());
}

TEST(OutboxTest, RejectedPagesHoldAtMostTwentyAndReleaseTakesFiveHundred) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path());
  std::vector<Observation> all;
  for (int i = 1; i <= 520; ++i) all.push_back(MakeObservation(ObservationID(i), "gen-a"));
  testing::Fill(outbox->path(), all);
  ASSERT_TRUE(outbox->Quarantine(kBg, all, "refused"));
  ExpectConsistent(outbox->path());
  struct Case {
    int64_t cursor;
    int n;
    std::vector<int64_t> want;
  };
  // Asking for 50 still gives 20. The last case starts after 515 and finds only 516 to 520, a
  // short page.
  const Case cases[] = {{0, 0, Range(1, 20)}, {0, 50, Range(1, 20)}, {0, 5, Range(1, 5)}, {515, 20, Range(516, 520)}};
  for (const auto& c : cases) {
    auto page = outbox->RejectedAfter(kBg, c.cursor, c.n);
    ASSERT_TRUE(page);
    EXPECT_THAT(Sequences(*page), ElementsAreArray(c.want)) << c.cursor << "/" << c.n;
  }
  ASSERT_TRUE(outbox->RetryQuarantine(kBg));
  // One call releases the 500 oldest retained records, so 520 - 500 = 20 stay, numbers 501 to 520.
  // A larger quarantine needs further calls.
  EXPECT_EQ(outbox->Stats(kBg)->Quarantined, 20);
  EXPECT_THAT(Sequences(*outbox->RejectedAfter(kBg, 0, 20)), ElementsAreArray(Range(501, 520)));
  ExpectConsistent(outbox->path());
}

TEST(OutboxTest, MixedOperationsKeepUsageAndLatestTablesExact) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path());
  // The seed is fixed so that a failure can be repeated. Taking remainders of the raw output also
  // keeps the sequence the same across standard libraries, which a distribution would not
  // guarantee.
  std::mt19937 rng(20251215);
  int next = 1;
  for (int step = 0; step < 60; ++step) {
    switch (rng() % 5) {
      case 0:
      case 1: {
        auto o = MakeObservation(ObservationID(next++), fmt::format("gen-{}", rng() % 4));
        // Adds 0 to 299 characters, so payload sizes differ and the byte total cannot come out
        // right from the number of records alone.
        o.Data.DeviceName.append(rng() % 300, 'n');
        ASSERT_TRUE(outbox->Put(kBg, o));
        break;
      }
      case 2: {
        // Asks for 1 to 4 records. The batch can be empty when nothing is pending, and
        // acknowledging it still has to succeed.
        auto batch = outbox->Pending(kBg, static_cast<int>(rng() % 4 + 1));
        ASSERT_TRUE(batch);
        ASSERT_TRUE(outbox->Acknowledge(kBg, *batch, testing::AcceptAll(*batch)));
        break;
      }
      case 3: {
        auto batch = outbox->Pending(kBg, static_cast<int>(rng() % 3 + 1));
        ASSERT_TRUE(batch);
        ASSERT_TRUE(outbox->Quarantine(kBg, *batch, fmt::format("refusal {}", step)));
        break;
      }
      case 4:
        // Half of these steps release retained records; the other half delete up to two of them
        // while they are retained, a path that an acknowledgement of pending records does not
        // take.
        if (rng() % 2) {
          ASSERT_TRUE(outbox->RetryQuarantine(kBg));
        } else {
          auto retained = outbox->RejectedAfter(kBg, 0, 2);
          ASSERT_TRUE(retained);
          ASSERT_TRUE(outbox->Acknowledge(kBg, *retained, testing::AcceptAll(*retained)));
        }
        break;
    }
    SCOPED_TRACE(step);
    // Checked after each step, so the trace names the first operation that left the derived tables
    // wrong.
    ExpectConsistent(outbox->path());
  }
}

TEST(OutboxTest, ConcurrentCallersQueueOnTheConnection) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // With `i` below 10 the identifiers of the threads do not overlap, so all 4 * 10 = 40
        // records are stored.
        EXPECT_TRUE(outbox->Put(kBg, MakeObservation(ObservationID(t * 100 + i), fmt::format("gen-{}", t))));
        // Mixes another kind of call in between the stores, so callers with different work wait
        // for the same connection.
        EXPECT_TRUE(outbox->CanAcquire(kBg));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(outbox->Stats(kBg)->Depth, 40);
  ExpectConsistent(outbox->path());
}

TEST(OutboxTest, EndedContextStopsTheOperation) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path());
  auto [ctx, cancel] = WithCancel(kBg);
  // The context ends before the call, so this covers an operation that must not even start, rather
  // than one cancelled while it waits.
  cancel();
  auto st = outbox->Put(ctx, MakeObservation(ObservationID(1), "gen-a"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errCanceled));
  EXPECT_EQ(outbox->Stats(kBg)->Depth, 0);
  // The connection is usable again afterwards.
  EXPECT_TRUE(outbox->Put(kBg, MakeObservation(ObservationID(2), "gen-a")));
}

TEST(OutboxTest, StateRecordsRoundTripAndAbsentKeyIsNoRows) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path());
  Configuration cfg;
  cfg.ProtocolVersion = 2;
  cfg.SiteCollectorID = "collector-1";
  cfg.ServerTime = kAcquired;
  ASSERT_TRUE(outbox->Save(kBg, "configuration", cfg));

  Configuration loaded;
  ASSERT_TRUE(outbox->Load(kBg, "configuration", loaded));
  EXPECT_EQ(loaded, cfg);

  // Filled beforehand, so a `Load` that cleared or partly wrote its output before failing would
  // show in the comparison below.
  Configuration untouched = cfg;
  auto st = outbox->Load(kBg, "pending_polling", untouched);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errNoRows));
  EXPECT_EQ(untouched, cfg);

  auto db = testing::Inspect(outbox->path());
  // The value is stored as the plain JSON encoding, with nothing added around it.
  EXPECT_THAT(testing::QueryTexts(*db, "SELECT value FROM state WHERE key='configuration'"),
              ElementsAre(json::Encode(cfg)));
}

// An older store: the outbox without the added columns, possibly without the
// usage row, and an empty latest-record table.
TEST(OutboxTest, OpeningAnOlderStoreKeepsRecordsAndRebuildsDerivedTables) {
  // The first layout lacks both derived tables. The second has them, but its usage table has no
  // quarantine column and its latest-record table is empty, so the presence of a table does not
  // show that it is complete.
  const char* layouts[] = {
      // Before the usage and latest-record tables existed.
      "CREATE TABLE outbox (sequence INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL UNIQUE,collector_id TEXT "
      "NOT NULL,acquired_at TEXT NOT NULL,payload BLOB NOT NULL);"
      "CREATE TABLE state (key TEXT PRIMARY KEY,value BLOB NOT NULL);",
      // With a usage table without its quarantine count and no latest rows.
      "CREATE TABLE outbox (sequence INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL UNIQUE,collector_id TEXT "
      "NOT NULL,acquired_at TEXT NOT NULL,payload BLOB NOT NULL);"
      "CREATE TABLE state (key TEXT PRIMARY KEY,value BLOB NOT NULL);"
      "CREATE TABLE outbox_usage (id INTEGER PRIMARY KEY CHECK(id=1),bytes INTEGER NOT NULL,records INTEGER NOT "
      "NULL);"
      "CREATE TABLE outbox_latest (collector_id TEXT PRIMARY KEY,sequence INTEGER NOT NULL);",
  };
  for (const char* layout : layouts) {
    SCOPED_TRACE(layout);
    TempDir tmp;
    const std::string path = tmp.Join("collector.sqlite");
    std::vector<Observation> old;
    // Odd numbers go to gen-a and even ones to gen-b, so their newest records are 5 and 4, the
    // values expected after the upgrade.
    for (int i = 1; i <= 5; ++i) old.push_back(MakeObservation(ObservationID(i), i % 2 ? "gen-a" : "gen-b"));
    int64_t bytes = 0;
    {
      auto db = testing::Inspect(path);
      std::string script = layout;
      size_t start = 0;
      // Runs the layout one statement at a time. The loop relies on each statement ending in a
      // semicolon and on none containing one inside.
      while (start < script.size()) {
        size_t end = script.find(';', start);
        ASSERT_TRUE(db->Exec(script.substr(start, end - start)));
        start = end + 1;
      }
      for (const auto& o : old) {
        auto st = db->Prepare("INSERT INTO outbox(id,collector_id,acquired_at,payload) VALUES(?,?,?,?)");
        ASSERT_TRUE(st);
        // The sequence is not bound, so the table numbers the rows 1 to 5 in the order of `old`.
        st->Bind(1, o.ID).Bind(2, o.CollectorID).Bind(3, FormatRFC3339(o.AcquiredAt)).BindBlob(4, json::Encode(o));
        ASSERT_TRUE(st->Run());
        bytes += static_cast<int64_t>(json::Encode(o).size());
      }
      // Only the second layout has the table for this row. The totals are correct for the five
      // records, so the upgrade has to arrive at the same numbers with and without it.
      if (std::string(layout).find("outbox_usage") != std::string::npos) {
        ASSERT_TRUE(db->Exec(fmt::format("INSERT INTO outbox_usage VALUES(1,{},5)", bytes)));
      }
    }

    auto outbox = MustOpen(tmp.path());
    ASSERT_TRUE(outbox);
    auto stats = outbox->Stats(kBg);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->Depth, 5);
    EXPECT_EQ(stats->Bytes, bytes);
    EXPECT_EQ(stats->Quarantined, 0);
    ExpectConsistent(path);
    {
      auto db = testing::Inspect(path);
      EXPECT_THAT(testing::QueryTexts(*db, "SELECT collector_id||':'||sequence FROM outbox_latest ORDER BY 1"),
                  ElementsAre("gen-a:5", "gen-b:4"));
    }
    auto pending = outbox->Pending(kBg, 500);
    ASSERT_TRUE(pending);
    // Two collectors with five records are far fewer than 500, so the whole store comes back in
    // its old order.
    EXPECT_THAT(IDs(*pending), ElementsAreArray(IDs(old)));

    // The upgraded store works like a new one, also after opening it again.
    ASSERT_TRUE(outbox->Quarantine(kBg, {old[4]}, "refused"));
    // `old[4]` is the newest record of gen-a and now retained. Opening again must keep it so, and
    // must not make it the collector's live record once more.
    ASSERT_TRUE(outbox->Close());
    outbox = MustOpen(tmp.path());
    ASSERT_TRUE(outbox->Acknowledge(kBg, {old[2]}, testing::AcceptAll({old[2]})));
    // `old[2]` is deleted, which leaves 5 - 1 = 4, the retained record included.
    EXPECT_EQ(outbox->Stats(kBg)->Depth, 4);
    ExpectConsistent(path);
  }
}

TEST(OutboxTest, DeletingACollectorsNewestRecordLooksOnlyAtThatCollectorsRecords) {
  // 400 collectors, two records each, the older ones first: the newest
  // record of the first collector is followed by the records of all the
  // others.
  TempDir tmp;
  const std::string path = tmp.Join("collector.sqlite");
  // Opening the store first creates the tables and triggers that the inserts below depend on.
  auto outbox = MustOpen(tmp.path());
  ASSERT_TRUE(outbox);
  {
    auto db = testing::Inspect(path);
    // One transaction around the 800 inserts avoids a commit for each row.
    ASSERT_TRUE(db->Exec("BEGIN"));
    for (int round = 0; round < 2; ++round)
      for (int c = 0; c < 400; ++c) {
        // The first round gets sequences 1 to 400 and the second 401 to 800, so each collector's
        // two records lie 400 apart.
        const Observation o = MakeObservation(ObservationID(round * 1000 + c), fmt::format("gen-{:03d}", c));
        auto st = db->Prepare("INSERT INTO outbox(id,collector_id,acquired_at,payload) VALUES(?,?,?,?)");
        ASSERT_TRUE(st);
        st->Bind(1, o.ID).Bind(2, o.CollectorID).Bind(3, FormatRFC3339(o.AcquiredAt)).BindBlob(4, json::Encode(o));
        ASSERT_TRUE(st->Run());
      }
    ASSERT_TRUE(db->Exec("COMMIT"));
  }
  ASSERT_TRUE(outbox->Close());
  outbox = MustOpen(tmp.path());

  // The delete trigger finds the collector's next newest record. Counted
  // in virtual machine steps of the statement (its triggers included) on a
  // connection of its own, which plans as the store's does.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "DELETE FROM outbox WHERE id=?", -1, &st, nullptr), SQLITE_OK);
  // This is the second record of gen-000, sequence 401. Once it is gone, the newest record left to
  // that collector is sequence 1, at the other end of the table.
  const std::string id = ObservationID(1000);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  // The counter belongs to the statement, so it is read before the statement is finalized. The
  // last argument, 0, leaves it without a reset.
  const int steps = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  // 399 records of other collectors are newer than the deleted one. Walking past them costs at
  // least a step each, on top of the delete's own work, which takes the count to the bound or
  // beyond.
  EXPECT_LT(steps, 400) << "the trigger walked other collectors' records";
  ExpectConsistent(path);
  auto check = testing::Inspect(path);
  EXPECT_EQ(testing::QueryInt(*check, "SELECT sequence FROM outbox_latest WHERE collector_id='gen-000'"), 1);
}

TEST(OutboxTest, UnreadableDatabaseFileFailsOpenAndStaysUntouched) {
  // A valid header followed by garbage: the schema cannot be read.
  std::string corrupt(8192, '\x5a');
  // The zero byte is added separately, because a string built from the literal ends before its
  // terminator: 15 + 1 = 16 bytes.
  const std::string header = std::string("SQLite format 3") + '\0';
  corrupt.replace(0, header.size(), header);
  // The two bytes are big-endian, 0x1000 = 4096, so the 8192 bytes make exactly two pages.
  corrupt[16] = 0x10;  // page size 4096
  corrupt[17] = 0x00;
  corrupt[18] = corrupt[19] = 1;  // legacy journal format
  // SQLite accepts only these payload fractions. With other values the file would be refused at
  // its header instead of at the schema.
  corrupt[21] = 64, corrupt[22] = 32, corrupt[23] = 32;
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  };
  const Case cases[] = {
      {"text file", "this is not a database, just notes\n", "file is not a database"},
      {"corrupt database", corrupt, "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Join("collector.sqlite");
    {
      std::ofstream out(path, std::ios::binary);
      out << c.content;
    }
    // Calls `OpenOutbox` directly, because here the error itself is the result to look at.
    auto outbox = OpenOutbox(tmp.path(), 0);
    ASSERT_FALSE(outbox);
    const std::string& text = outbox.error().text();
    // The message has to name the file as well as SQLite's reason, and to stay on a single line.
    EXPECT_THAT(text, ::testing::HasSubstr(path));
    EXPECT_THAT(text, ::testing::HasSubstr(c.want));
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(ReadFile(path), c.content);
    // A journal beside the file would mean that a write had been started before the file was found
    // unreadable.
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  }
}

}  // namespace
}  // namespace sc
