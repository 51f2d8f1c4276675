/*
 * Checks the outbox's counters by driving a real store in a temporary folder through stores,
 * acknowledgements, upload notes and skipped deadlines, then comparing its report with expected
 * values or with the rows read through a second connection. The counters live in rows keyed by day
 * and source: a blank day holds the lifetime figures, a blank source the site-wide ones. Tests
 * damage or change rows from the second connection to see how the store copes with counters it did
 * not write itself. The clock and the local zone are set by the test, so dates and day changes are
 * fixed. One test also stops a writer inside its clock reading, to see what a report gives while
 * the connection is taken.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "collector/store/outbox.h"
#include "collector/store/store_testing.h"
#include "testing/temp_dir.h"
#include "testing/zone_guard.h"

namespace sc {
namespace {

using ::sc::testing::MakeObservation;
using ::sc::testing::ObservationID;
using ::sc::testing::TempDir;
using ::sc::testing::ZoneGuard;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

const Context kBg = Context::Background();

// A store whose clock the test sets and whose next reading of it, once the
// gate is armed, holds the connection for the test.
struct Fixture {
  // Declared first so that it is destroyed last: the folder outlives the store whose database lies
  // in it.
  TempDir tmp;
  // Read by the store's clock without a lock, so a test changes it only while no other thread is
  // using the store.
  Time now = Time::FromUnix(1765800000);  // 2025-12-15T12:00:00Z
  testing::Gate gate;
  // Last member, hence destroyed first: the clock given to the store reaches `now` and `gate`
  // through `this`, and both must still exist for as long as the store can call it. For the same
  // reason a Fixture must stay where it was built.
  std::unique_ptr<Outbox> outbox;

  Fixture() {
    // With 0 as the second argument the report shows a storage limit of 10'737'418'240 bytes (10
    // GiB), as the first test expects.
    auto opened = OpenOutbox(tmp.path(), 0, [this, pass = gate.Source()] {
      // The gate comes before the reading, so a caller that was held returns the time as it stands
      // after its release.
      pass();
      return now;
    });
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(opened) << opened.error().text();
    outbox = std::move(*opened);
  }

  // A failed read is recorded as a test failure and gives an empty report, so the caller's
  // comparisons still run.
  CollectorStatistics Report(bool synchronized = true) {
    auto r = outbox->Statistics(kBg, synchronized);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : CollectorStatistics{};
  }
};

TEST(StatisticsTest, FreshStoreReportsZerosAndItsStartTime) {
  // Set before the store opens and restored after it is gone, so that date and zone text do not
  // depend on the machine running the test.
  ZoneGuard zone("UTC0");
  Fixture f;
  const Time opened = f.now;
  // Moves the clock from 12:00 to 12:05, so that the start time and the time of the report cannot
  // be mistaken for each other.
  f.now = f.now.Add(std::chrono::minutes(5));
  const CollectorStatistics r = f.Report();
  EXPECT_EQ(r.StartedAt, opened);
  EXPECT_EQ(r.UpdatedAt, f.now);
  EXPECT_EQ(r.Date, "2025-12-15");
  EXPECT_EQ(r.Timezone, "UTC (UTC+00:00)");
  EXPECT_FALSE(r.Provisional);
  EXPECT_FALSE(r.Incomplete);
  EXPECT_EQ(r.Today, CollectorCounters{});
  EXPECT_EQ(r.Lifetime, CollectorCounters{});
  EXPECT_THAT(r.Generators, IsEmpty());
  ASSERT_TRUE(r.Queue);
  EXPECT_EQ(*r.Queue, (CollectorQueueStatistics{0, 0, 0, 10'737'418'240}));
  // The whole text is compared, which fixes key names and their order, and shows that
  // `failure_reasons` is left out while there are none.
  EXPECT_EQ(json::Encode(r),
            "{\"queue\":{\"records\":0,\"bytes\":0,\"retained_rejected\":0,\"storage_limit_bytes\":10737418240},"
            "\"started_at\":\"2025-12-15T12:00:00Z\",\"updated_at\":\"2025-12-15T12:05:00Z\",\"date\":\"2025-12-15\","
            "\"timezone\":\"UTC (UTC+00:00)\",\"provisional\":false,\"incomplete\":false,"
            "\"today\":{\"skipped_deadlines\":0,\"successful_pulls\":0,\"failed_pulls\":0,\"delivered_records\":0,"
            "\"uploaded_payload_bytes\":0,\"upload_attempts\":0,\"upload_failures\":0,\"upload_retries\":0,"
            "\"upload_request_bytes\":0},"
            "\"lifetime\":{\"skipped_deadlines\":0,\"successful_pulls\":0,\"failed_pulls\":0,\"delivered_records\":0,"
            "\"uploaded_payload_bytes\":0,\"upload_attempts\":0,\"upload_failures\":0,\"upload_retries\":0,"
            "\"upload_request_bytes\":0},\"generators\":{}}");

  // The start time is written once per database.
  ASSERT_TRUE(f.outbox->Close());
  // From 12:05 on the 15th to 18:05 on the 16th: the reopened store must still give the first
  // opening's time, not this one and not the start of the new day.
  f.now = f.now.Add(std::chrono::hours(30));
  auto reopened = OpenOutbox(f.tmp.path(), 0, [&] { return f.now; });
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Statistics(kBg, true)->StartedAt, opened);
}

TEST(StatisticsTest, StoredObservationsCountInFourRowsOnce) {
  ZoneGuard zone("UTC0");
  Fixture f;
  // Two failures of one collector, only the first with a reason given; the other is expected under
  // "incomplete". The third record is a success of another collector.
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(1), "gen-a", false, "read_failed")));
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(2), "gen-a", false, "")));
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(3), "gen-b", true)));
  // Re-storing stored ids changes nothing.
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(1), "gen-a", false, "read_failed")));
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(3), "gen-b", true)));

  CollectorCounters a;
  a.FailedPulls = 2;
  a.FailureReasons = {{"incomplete", 1}, {"read_failed", 1}};
  CollectorCounters b;
  b.SuccessfulPulls = 1;
  // The site-wide row is the sum of the collectors: two failures from gen-a and one success from
  // gen-b.
  CollectorCounters site = a;
  site.SuccessfulPulls = 1;

  const CollectorStatistics r = f.Report();
  EXPECT_EQ(r.Lifetime, site);
  EXPECT_EQ(r.Today, site);
  EXPECT_THAT(r.Generators, ElementsAre(Pair("gen-a", GeneratorStatistics{a, a}), Pair("gen-b", GeneratorStatistics{b, b})));

  auto db = testing::Inspect(f.outbox->path());
  // Two days (blank for lifetime, and today) times three sources (blank for the site, gen-a,
  // gen-b) make six rows. Each observation touches four of them: lifetime and today, for its
  // collector and for the site.
  EXPECT_EQ(testing::QueryInt(*db, "SELECT COUNT(*) FROM collector_statistics"), 6);
  EXPECT_THAT(testing::QueryTexts(*db, "SELECT data FROM collector_statistics WHERE day='' AND source='gen-a'"),
              ElementsAre("{\"skipped_deadlines\":0,\"successful_pulls\":0,\"failed_pulls\":2,\"failure_reasons\":"
                          "{\"incomplete\":1,\"read_failed\":1},\"delivered_records\":0,\"uploaded_payload_bytes\":0,"
                          "\"upload_attempts\":0,\"upload_failures\":0,\"upload_retries\":0,\"upload_request_bytes\":"
                          "0}"));
}

TEST(StatisticsTest, DeliveriesCountOnlyRowsActuallyDeleted) {
  ZoneGuard zone("UTC0");
  Fixture f;
  std::vector<Observation> sent{MakeObservation(ObservationID(1), "gen-a"), MakeObservation(ObservationID(2), "gen-b")};
  for (const auto& o : sent) ASSERT_TRUE(f.outbox->Put(kBg, o));
  auto batch = f.outbox->Pending(kBg, 100);
  ASSERT_TRUE(batch);
  // The same batch is acknowledged twice. The second call succeeds but finds no rows to delete, so
  // the totals below stay at two records and their bytes instead of doubling.
  ASSERT_TRUE(f.outbox->Acknowledge(kBg, *batch, testing::AcceptAll(*batch)));
  ASSERT_TRUE(f.outbox->Acknowledge(kBg, *batch, testing::AcceptAll(*batch)));  // already gone

  // Payload bytes are the size of each record's own JSON, without the request that wraps a batch.
  const uint64_t aBytes = json::Encode((*batch)[0]).size();
  const uint64_t bBytes = json::Encode((*batch)[1]).size();
  const CollectorStatistics r = f.Report();
  EXPECT_EQ(r.Lifetime.DeliveredRecords, 2u);
  EXPECT_EQ(r.Lifetime.UploadedPayloadBytes, aBytes + bBytes);
  EXPECT_EQ(r.Generators.at("gen-a").Today.DeliveredRecords, 1u);
  EXPECT_EQ(r.Generators.at("gen-a").Today.UploadedPayloadBytes, aBytes);
  EXPECT_EQ(r.Generators.at("gen-b").Lifetime.DeliveredRecords, 1u);
}

// A batch delivers records of several collectors, one of whose counters
// cannot be read: that collector's records are counted nowhere, every other
// record in its collector's rows and the site-wide rows; and when the
// site-wide counters cannot be read, nothing of the batch is counted.
TEST(StatisticsTest, DeliveriesThatCannotBeCountedAreLeftOutOfEveryRow) {
  ZoneGuard zone("UTC0");
  Fixture f;
  // Two records for each collector, interleaved, so that the records left out are not a single
  // run: gen-b has the second and the fourth.
  const char* collectors[] = {"gen-a", "gen-b", "gen-c", "gen-b", "gen-a", "gen-c"};
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(i + 1), collectors[i])));
  auto batch = f.outbox->Pending(kBg, 100);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 6u);
  uint64_t countedBytes = 0;  // of the records of gen-a and gen-c
  for (const auto& o : *batch)
    if (o.CollectorID != "gen-b") countedBytes += json::Encode(o).size();
  {
    auto db = testing::Inspect(f.outbox->path());
    // Only today's row of gen-b is damaged; its lifetime row stays readable, and must still not
    // move, since a record is counted in all its rows or in none.
    ASSERT_TRUE(db->Exec("UPDATE collector_statistics SET data='not json' WHERE day='2025-12-15' AND source='gen-b'"));
  }
  ASSERT_TRUE(f.outbox->Acknowledge(kBg, *batch, testing::AcceptAll(*batch)));
  EXPECT_EQ(f.outbox->Stats(kBg)->Depth, 0) << "counting never keeps a record";
  EXPECT_TRUE(f.outbox->statisticsLost);
  {
    auto db = testing::Inspect(f.outbox->path());
    EXPECT_THAT(testing::QueryTexts(*db, "SELECT value FROM state WHERE key='statistics_incomplete'"),
                ElementsAre("true"));
    // The CASE tests validity first because json_extract raises an error on text that is not JSON.
    // A blank source and a blank day sort first, so the site's two rows lead: 4 of the 6 records
    // counted, gen-b's lifetime still 0 and its damaged row untouched.
    EXPECT_THAT(testing::QueryTexts(*db, "SELECT CASE WHEN json_valid(data) THEN "
                                         "json_extract(data,'$.delivered_records') ELSE data END FROM "
                                         "collector_statistics WHERE source IN ('','gen-a','gen-b','gen-c') "
                                         "ORDER BY source,day"),
                ElementsAre("4", "4", "2", "2", "0", "not json", "2", "2"))
        << "site-wide lifetime and today, then each collector's lifetime and today";
    EXPECT_EQ(testing::QueryInt(*db, "SELECT json_extract(data,'$.uploaded_payload_bytes') FROM collector_statistics "
                                     "WHERE day='' AND source=''"),
              static_cast<int64_t>(countedBytes));
    // Now the site-wide lifetime row is damaged instead. Every record needs that row, so one bad
    // row stops the counting for all collectors.
    ASSERT_TRUE(db->Exec("UPDATE collector_statistics SET data='not json' WHERE day='' AND source=''"));
  }

  // The site-wide counters unreadable: nothing of the next batch counts.
  for (int i = 7; i <= 9; ++i) ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(i), "gen-c")));
  auto db = testing::Inspect(f.outbox->path());
  // Taken after the three stores, so that the comparison at the end covers the acknowledgement
  // alone.
  const auto before = testing::QueryTexts(*db, "SELECT data FROM collector_statistics ORDER BY day,source");
  auto next = f.outbox->Pending(kBg, 100);
  ASSERT_TRUE(next);
  ASSERT_TRUE(f.outbox->Acknowledge(kBg, *next, testing::AcceptAll(*next)));
  EXPECT_EQ(f.outbox->Stats(kBg)->Depth, 0);
  EXPECT_EQ(testing::QueryTexts(*db, "SELECT data FROM collector_statistics ORDER BY day,source"), before);
}

TEST(StatisticsTest, ResendingABatchCountsAnAttemptARetryAndTheFailure) {
  ZoneGuard zone("UTC0");
  Fixture f;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(i), "gen-a")));
  auto batch = f.outbox->Pending(kBg, 100);
  ASSERT_TRUE(batch);
  // The size of the whole encoded request, wrapper included, unlike the payload bytes counted on
  // delivery.
  const uint64_t requestBytes = json::Encode(BatchRequest{*batch}).size();

  ASSERT_TRUE(f.outbox->uploadStatistics(kBg, *batch, false, false));
  CollectorCounters want;
  want.SuccessfulPulls = 3;
  want.UploadAttempts = 1;
  want.UploadRequestBytes = requestBytes;
  EXPECT_EQ(f.Report().Lifetime, want);

  // The failure of the first sending is noted, then the batch goes out again. Together the two
  // calls add one failure, one attempt, one retry and a second request of the same size.
  ASSERT_TRUE(f.outbox->uploadStatistics(kBg, *batch, true, true));
  ASSERT_TRUE(f.outbox->uploadStatistics(kBg, *batch, false, false));
  want.UploadAttempts = 2;
  want.UploadRequestBytes = 2 * requestBytes;
  want.UploadFailures = 1;
  want.UploadRetries = 1;
  const CollectorStatistics r = f.Report();
  EXPECT_EQ(r.Lifetime, want);
  EXPECT_EQ(r.Today, want);
  // Upload counters are site-wide only.
  EXPECT_EQ(r.Generators.at("gen-a").Lifetime.UploadAttempts, 0u);
  EXPECT_EQ(r.Generators.at("gen-a").Lifetime.UploadFailures, 0u);

  // A batch with one record sent before is a retry too.
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(4), "gen-a")));
  auto mixed = f.outbox->Pending(kBg, 100);
  ASSERT_TRUE(f.outbox->uploadStatistics(kBg, *mixed, false, false));
  // Three of the four records had been sent before, yet the count goes from 1 to 2: retries are
  // counted by batch, not by record.
  EXPECT_EQ(f.Report().Lifetime.UploadRetries, 2u);
}

TEST(StatisticsTest, SkippedDeadlinesCountSiteWideAndPerCollector) {
  ZoneGuard zone("UTC0");
  Fixture f;
  // Neither collector has stored a record; a skipped deadline alone is enough to give it an entry
  // in the report.
  ASSERT_TRUE(f.outbox->skippedStatistics(kBg, "gen-a", 3));
  ASSERT_TRUE(f.outbox->skippedStatistics(kBg, "gen-b", 2));
  const CollectorStatistics r = f.Report();
  EXPECT_EQ(r.Lifetime.SkippedDeadlines, 5u);
  EXPECT_EQ(r.Today.SkippedDeadlines, 5u);
  EXPECT_EQ(r.Generators.at("gen-a").Lifetime.SkippedDeadlines, 3u);
  EXPECT_EQ(r.Generators.at("gen-b").Today.SkippedDeadlines, 2u);
}

// The counters of the report as the database holds them for `day`, read
// through a connection of its own.
CollectorStatistics StoredCounters(const std::string& path, const std::string& day) {
  // Filled independently of the store's own report code, so that agreement between the two means
  // something.
  CollectorStatistics out;
  auto db = testing::Inspect(path);
  auto st = db->Prepare("SELECT day,source,data FROM collector_statistics WHERE day='' OR day=?");
  EXPECT_TRUE(st);
  if (!st) return out;
  st->Bind(1, day);
  for (;;) {
    // The result tells an error from the end of the rows: an error fails the test, and either one
    // ends the loop.
    auto row = st->Step();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    // A new value for each row, so that nothing of the previous row can remain in fields this
    // row's JSON omits.
    CollectorCounters c;
    EXPECT_TRUE(json::Decode(st->Blob(2), c));
    // Day and source choose one of four places. Indexing the map creates the collector's entry, so
    // one with only a lifetime row gets zeros for today, as the report also gives after midnight.
    const bool lifetime = st->Text(0).empty();
    if (st->Text(1).empty())
      (lifetime ? out.Lifetime : out.Today) = c;
    else
      (lifetime ? out.Generators[st->Text(1)].Lifetime : out.Generators[st->Text(1)].Today) = c;
  }
  return out;
}

// The report keeps the counters in memory between reads; after every kind
// of change it must say what the rows say.
TEST(StatisticsTest, ReportAgreesWithTheRowsAfterEveryKindOfChange) {
  ZoneGuard zone("UTC0");
  Fixture f;
  auto agrees = [&](const char* after) {
    SCOPED_TRACE(after);
    const CollectorStatistics r = f.Report();
    // The day is the one the report names, so the same check still works once the clock has passed
    // midnight.
    const CollectorStatistics rows = StoredCounters(f.outbox->path(), r.Date);
    EXPECT_EQ(r.Today, rows.Today);
    EXPECT_EQ(r.Lifetime, rows.Lifetime);
    EXPECT_EQ(r.Generators, rows.Generators);
  };
  agrees("a fresh store");

  // Concurrent stores commit in groups.
  {
    // Leaving the block destroys the vector and so joins the threads: all twelve stores have
    // returned before the report is checked.
    std::vector<std::jthread> writers;
    for (int i = 1; i <= 12; ++i)
      writers.emplace_back([&, i] {
        // Ids 3, 6, 9 and 12 go to gen-b, the other eight to gen-a; ids 4, 8 and 12 are failures.
        // That makes nine successes and three failures, 12 pulls in all.
        EXPECT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(i), i % 3 ? "gen-a" : "gen-b", i % 4 != 0,
                                                       i % 4 ? "" : "read_failed")));
      });
  }
  agrees("grouped stores");
  EXPECT_EQ(f.Report().Lifetime.SuccessfulPulls + f.Report().Lifetime.FailedPulls, 12u);

  ASSERT_TRUE(f.outbox->skippedStatistics(kBg, "gen-c", 4));
  agrees("skipped deadlines of a new collector");

  auto batch = f.outbox->Pending(kBg, 5);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(f.outbox->uploadStatistics(kBg, *batch, false, false));
  ASSERT_TRUE(f.outbox->uploadStatistics(kBg, *batch, true, true));
  agrees("upload bookkeeping");

  ASSERT_TRUE(f.outbox->Acknowledge(kBg, *batch, testing::AcceptAll(*batch)));
  agrees("an acknowledgement");

  // Another connection's change is seen.
  {
    auto db = testing::Inspect(f.outbox->path());
    // No day is named, so gen-a's lifetime and today both become 99. Counters still held in memory
    // from the last read would show the old numbers.
    ASSERT_TRUE(db->Exec("UPDATE collector_statistics SET data='{\"successful_pulls\":99}' WHERE source='gen-a'"));
  }
  agrees("a change through another connection");
  EXPECT_EQ(f.Report().Generators.at("gen-a").Today.SuccessfulPulls, 99u);

  // A new day starts from the rows of that day.
  f.now = f.now.Add(std::chrono::hours(24));
  // The new date has no rows yet, so today must read as zeros while the lifetime figures carry on.
  agrees("midnight");
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(20), "gen-a")));
  agrees("a store on the new day");
  EXPECT_EQ(f.Report().Today.SuccessfulPulls, 1u);
}

// A report of generators by id is what the status page reads every second.
// While a commit holds the connection waiting for the disk, it answers from
// the report kept at the last read, made anew by every commit since, and
// waits when that could not be done.
TEST(StatisticsTest, ReportOfGeneratorsAnswersFromTheKeptReportWhileTheConnectionIsTaken) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> between;  // after the last read, before the connection is taken
    std::vector<std::string> ids;
    int64_t depth;  // records the kept report counts; 0: the read waits
  };
  const std::vector<std::string> ab = {"gen-a", "gen-b"};
  auto store = [](Fixture& f, int id, const char* collector) {
    EXPECT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(id), collector)));
  };
  // The "generators" object of `ids` that `rows` call for.
  auto generatorsOf = [](const CollectorStatistics& rows, const std::vector<std::string>& ids) {
    std::map<std::string, GeneratorStatistics> wanted;
    // `at` throws for an id without rows, so a wrong id in a case cannot pass as a collector with
    // zero counters.
    for (const std::string& id : ids) wanted.emplace(id, rows.Generators.at(id));
    return json::Encode(wanted);
  };
  const Case cases[] = {
      {"nothing written since", [](Fixture&) {}, ab, 2},
      {"a read of the same ids in between",
       [&](Fixture& f) {
         std::string g;
         EXPECT_TRUE(f.outbox->Statistics(kBg, true, nullptr, ab, g));
       },
       ab, 2},
      {"records stored since",
       [&](Fixture& f) {
         // The two records stored at the start plus these two make a depth of 4. gen-c is not
         // among the ids asked for, but still counts in the queue and the site-wide figures.
         store(f, 8, "gen-b");
         store(f, 9, "gen-c");
       },
       ab, 4},
      {"counters written since", [](Fixture& f) { EXPECT_TRUE(f.outbox->skippedStatistics(kBg, "gen-a", 2)); },
       ab, 2},
      {"other ids", [](Fixture&) {}, {"gen-a"}, 0},
      {"a new local day", [](Fixture& f) { f.now = f.now.Add(std::chrono::hours(24)); }, ab, 0},
      {"a lost update to write through", [](Fixture& f) { f.outbox->statisticsLost = true; }, ab, 0},
      {"another connection's change, then a commit",
       [&](Fixture& f) {
         auto other = testing::Inspect(f.outbox->path());
         // The kept report does not know of this change. Making it anew from its old figures at
         // the commit that follows would hide the 99, so the read has to wait for the rows.
         EXPECT_TRUE(other->Exec("UPDATE collector_statistics SET data='{\"successful_pulls\":99}'"));
         store(f, 8, "gen-b");
       },
       ab, 0},
      {"more commits than a page reading every second leaves",
       [](Fixture& f) {
         // The loop runs kKeptReportRenewals + 1 times, one commit more than the kept report is
         // renewed for.
         for (int i = 0; i <= Outbox::kKeptReportRenewals; ++i) EXPECT_TRUE(f.outbox->skippedStatistics(kBg, "", 1));
       },
       ab, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneGuard zone("UTC0");
    Fixture f;
    // Two records, one of each collector and one of them a failure, give the starting depth of 2
    // and make the two generators differ.
    store(f, 1, "gen-a");
    ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(2), "gen-b", false, "read_failed")));
    QueueStats queue;
    std::string generators;
    // This read leaves behind the kept report, for exactly the ids in `ab`; the case asking for
    // gen-a alone therefore finds none that fits.
    auto last = f.outbox->Statistics(kBg, true, &queue, ab, generators);
    ASSERT_TRUE(last) << last.error().text();
    c.between(f);
    // What the rows say now, read through another connection.
    const CollectorStatistics rows = StoredCounters(f.outbox->path(), last->Date);

    // The next store stops at the gate, holding the connection.
    f.gate.Arm();
    // Record 3 is not yet committed while its thread stands at the gate, so it belongs neither in
    // `rows` nor in the depth expected of the kept report.
    std::jthread writer([&] { store(f, 3, "gen-a"); });
    // Let go of the writer however the case ends.
    struct OpenAtExit {
      testing::Gate& gate;
      // Declared after `writer`, so it runs before the thread's destructor joins. Without it a
      // failed ASSERT would return with the gate shut, and the join would wait forever. On the
      // normal path the gate has already been opened below, so Open runs twice.
      ~OpenAtExit() { gate.Open(); }
    } openAtExit{f.gate};
    // Reading before the writer has reached the gate could find the connection free, and the case
    // would prove nothing.
    ASSERT_TRUE(f.gate.WaitEntered());

    // The deadline tells the two outcomes apart: an answer from the kept report needs no
    // connection, while a read that waits for it ends in errDeadlineExceeded.
    auto [limited, cancel] = WithTimeout(kBg, std::chrono::milliseconds(100));
    QueueStats keptQueue;
    std::string keptGenerators;
    // Asks as unsynchronized where the last read was synchronized, so a provisional flag copied
    // from the kept report would show.
    auto kept = f.outbox->Statistics(limited, false, &keptQueue, c.ids, keptGenerators);
    if (c.depth > 0) {
      ASSERT_TRUE(kept) << kept.error().text();
      EXPECT_EQ(keptQueue.Depth, c.depth);
      ASSERT_TRUE(kept->Queue);
      EXPECT_EQ(kept->Queue->Records, c.depth);
      EXPECT_EQ(kept->Today, rows.Today);
      EXPECT_EQ(kept->Lifetime, rows.Lifetime);
      EXPECT_EQ(keptGenerators, generatorsOf(rows, c.ids));
      EXPECT_EQ(kept->StartedAt, last->StartedAt);
      EXPECT_TRUE(kept->Provisional);  // each read's own, like its time
      // Depth 2 alone does not single out these cases: "counters written since" has it too, but
      // its skipped deadlines change today's figures. For the others the entire report must match,
      // the time included, since the clock has not moved.
      if (rows.Today == last->Today && c.depth == 2) {  // nothing written since
        CollectorStatistics want = *last;
        want.Provisional = true;
        EXPECT_EQ(*kept, want);
        EXPECT_EQ(keptQueue, queue);
      }
    } else {
      ASSERT_FALSE(kept);
      // Waiting until the deadline is the right outcome here; an answer would be a report that no
      // longer fits the rows, the day or the ids.
      EXPECT_EQ(kept.error(), errDeadlineExceeded);
    }
    f.gate.Open();
    // Record 3 must be committed before the two reads below, or it could land between them and
    // make them differ.
    writer.join();

    // Once the connection is free, the report is read afresh.
    auto fresh = f.outbox->Statistics(kBg, true, &queue, c.ids, generators);
    ASSERT_TRUE(fresh) << fresh.error().text();
    const CollectorStatistics after = StoredCounters(f.outbox->path(), fresh->Date);
    EXPECT_EQ(fresh->Today, after.Today);
    EXPECT_EQ(generators, generatorsOf(after, c.ids));
  }
}

TEST(StatisticsTest, DateAndZoneTextFollowTheLocalZone) {
  struct Case {
    // POSIX zone text, whose sign is the reverse of the usual one: "IST-5:30" lies east of
    // Greenwich and is shown as UTC+05:30.
    const char* tz;
    const char* wantZone;
    const char* wantDate;
  };
  // 2025-12-15T20:00:00Z is already the 16th east of UTC+4.
  const Case cases[] = {
      {"IST-5:30", "IST (UTC+05:30)", "2025-12-16"},
      {"ABC+2:30", "ABC (UTC-02:30)", "2025-12-15"},
      {"UTC0", "UTC (UTC+00:00)", "2025-12-15"},
      {"XYZ+11", "XYZ (UTC-11:00)", "2025-12-15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ZoneGuard zone(c.tz);
    Fixture f;
    // Set after the store opened at 12:00Z, which is still the 15th in all four zones; the day of
    // a count follows the time of the store call.
    f.now = Time::FromUnix(1765828800);  // 2025-12-15T20:00:00Z
    ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(1), "gen-a")));
    const CollectorStatistics r = f.Report();
    EXPECT_EQ(r.Timezone, c.wantZone);
    EXPECT_EQ(r.Date, c.wantDate);
    EXPECT_EQ(r.Today.SuccessfulPulls, 1u);
    auto db = testing::Inspect(f.outbox->path());
    // Just the blank lifetime day and the local date: in the first zone no row may appear under
    // the 15th, the date in UTC.
    EXPECT_THAT(testing::QueryTexts(*db, "SELECT DISTINCT day FROM collector_statistics ORDER BY day"),
                ElementsAre("", c.wantDate));
  }
}

TEST(StatisticsTest, TodayRollsOverAtLocalMidnight) {
  ZoneGuard zone("IST-5:30");
  Fixture f;
  // Both this time and the one two minutes later fall on the 15th in UTC, so only a rollover by
  // local date gives the 16th.
  f.now = Time::FromUnix(1765823340);  // 2025-12-15T18:29:00Z = 23:59 local
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(1), "gen-a")));
  f.now = f.now.Add(std::chrono::minutes(2));  // 00:01 local on the 16th
  CollectorStatistics r = f.Report();
  EXPECT_EQ(r.Date, "2025-12-16");
  EXPECT_EQ(r.Today, CollectorCounters{});
  EXPECT_EQ(r.Lifetime.SuccessfulPulls, 1u);
  // The collector stays in the report through its lifetime row, with zeros for a day on which it
  // has stored nothing.
  EXPECT_EQ(r.Generators.at("gen-a").Today, CollectorCounters{});
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(2), "gen-a")));
  r = f.Report();
  EXPECT_EQ(r.Today.SuccessfulPulls, 1u);
  EXPECT_EQ(r.Lifetime.SuccessfulPulls, 2u);
}

TEST(StatisticsTest, ReportIsProvisionalWhileTheClockIsUnsynchronized) {
  ZoneGuard zone("UTC0");
  Fixture f;
  // The flag follows the argument of each read: the synchronized report right after is not
  // provisional.
  EXPECT_TRUE(f.Report(false).Provisional);
  EXPECT_FALSE(f.Report(true).Provisional);
}

TEST(StatisticsTest, LostUpdateNeverFailsTheStoreAndMarksTheReportIncomplete) {
  ZoneGuard zone("UTC0");
  Fixture f;
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(1), "gen-a")));
  {
    auto db = testing::Inspect(f.outbox->path());
    ASSERT_TRUE(db->Exec("UPDATE collector_statistics SET data='not json' WHERE day='' AND source='gen-a'"));
  }
  // The record matters more than its count: the store succeeds and the depth reaches 2 although
  // gen-a's lifetime counters cannot be updated.
  ASSERT_TRUE(f.outbox->Put(kBg, MakeObservation(ObservationID(2), "gen-a")));
  EXPECT_EQ(f.outbox->Stats(kBg)->Depth, 2);
  EXPECT_TRUE(f.outbox->statisticsLost);
  {
    auto db = testing::Inspect(f.outbox->path());
    EXPECT_THAT(testing::QueryTexts(*db, "SELECT value FROM state WHERE key='statistics_incomplete'"),
                ElementsAre("true"));
    // The failed update was undone as a whole: the site-wide rows did not move.
    EXPECT_THAT(testing::QueryTexts(*db, "SELECT json_extract(data,'$.successful_pulls') FROM collector_statistics "
                                         "WHERE source='' ORDER BY day"),
                ElementsAre("1", "1"));
    // With the damaged row gone the counters can all be read again, so the report below is
    // incomplete because of the recorded loss, not because of a row it cannot read now.
    ASSERT_TRUE(db->Exec("DELETE FROM collector_statistics WHERE source='gen-a'"));
  }
  const CollectorStatistics r = f.Report();
  EXPECT_TRUE(r.Incomplete);
  // The flag in memory only says that a loss still has to be written down. The report clears it,
  // while the mark in the `state` table remains.
  EXPECT_FALSE(f.outbox->statisticsLost);
  EXPECT_TRUE(f.Report().Incomplete);  // never reset

  // A loss reported by a caller is written through by the next report.
  ZoneGuard again("UTC0");
  // A second store with undamaged rows, so that the flag set next is the only possible cause of an
  // incomplete report.
  Fixture g;
  g.outbox->statisticsLost = true;
  EXPECT_TRUE(g.Report().Incomplete);
  EXPECT_FALSE(g.outbox->statisticsLost);
  // The flag is already cleared by now, so this second report shows that the loss itself was kept.
  EXPECT_TRUE(g.Report().Incomplete);
}

}  // namespace
}  // namespace sc
