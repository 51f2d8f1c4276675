// The upload pipeline against the central-server stand-in over HTTPS: one
// cycle, the isolation of refused records, the back-off of the upload task,
// the retained-record pass and the statistics bookkeeping.
#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/uuid.h"
#include "collector/runtime/central_fixture.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::PairedRuntimeTest;
using testing::WaitUntil;

Context Background() { return Context::Background(); }

class UploadTest : public PairedRuntimeTest {
 protected:
  // Stores a failed read of `collectorID`, as an acquisition would.
  Observation Store(const std::string& collectorID = "a") {
    Observation o;
    // A fresh ID for each record lets a test match a refusal, a received batch and a retained row
    // to exactly one stored record, even when a collector has stored many.
    o.ID = NewUUIDString();
    o.CollectorID = collectorID;
    o.ConfigRevision = 1;
    o.AcquisitionStartedAt = h.time.Now();
    o.AcquiredAt = h.time.Now();
    o.Data.DeviceID = "device-" + collectorID;
    o.Data.DeviceName = "Generator " + collectorID;
    o.Data.Status = "unknown";
    o.ErrorCode = "read_failed";
    EXPECT_TRUE(h.outbox->Put(Background(), o));
    return o;
  }

  std::vector<Observation> StoreMany(int n) {
    std::vector<Observation> out;
    for (int i = 0; i < n; ++i) out.push_back(Store());
    return out;
  }

  // Refusals are tied to record ids, so a batch is refused while it contains such an id, however
  // it is split. Rules passed to AddRules go by request instead and are taken in order.
  void Refuse(const Json& refusals) { standIn.Admin("PUT", "/admin/refusals", Json{{"refusals", refusals}}); }

  QueueStats Queue() {
    auto q = h.outbox->Stats(Background());
    EXPECT_TRUE(q) << q.error().text();
    // A failed read gives zeroed stats. The EXPECT above has then already failed the test, so a
    // later comparison with 0 cannot hide the error.
    return q ? *q : QueueStats{};
  }

  CollectorCounters Lifetime() {
    auto s = h.outbox->Statistics(Background(), true);
    EXPECT_TRUE(s) << s.error().text();
    return s ? s->Lifetime : CollectorCounters{};
  }

  // Retained records by id with their refusal text, read beside the store.
  std::map<std::string, std::string> Retained() {
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    const std::string path = h.dir.path() + "/collector.sqlite";
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The runtime has the same database open, so wait up to 5000 ms for its locks instead of
    // getting SQLITE_BUSY at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id,quarantine_error FROM outbox WHERE quarantined=1", -1, &st, nullptr),
              SQLITE_OK);
    // SQLite's text pointers are valid only until the next step or the finalize, so both columns
    // are copied into strings within the loop body.
    while (sqlite3_step(st) == SQLITE_ROW)
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // The ids of every batch the stand-in received, in order.
  std::vector<std::vector<std::string>> BatchIDs() {
    std::vector<std::vector<std::string>> out;
    // An entry without ids becomes an empty list rather than being dropped, so the number of
    // batches stays right.
    for (const Json& b : standIn.Received("batches")) out.push_back(b.value("ids", std::vector<std::string>{}));
    return out;
  }

  std::set<std::string> Accepted() {
    // Being a set, this counts distinct records: one delivered twice would still count once. Tests
    // that care about repeats or order use BatchIDs.
    std::set<std::string> out;
    for (const Json& o : standIn.Received("observations")) out.insert(o["id"].get<std::string>());
    return out;
  }

  int64_t Cursor() {
    // rejectedAfter is read under uploadMu, which a retained pass holds while its batch is at the
    // server. Call this only when no such pass is being held there, or it waits for that pass.
    auto lock = h.rt->uploadMu.Lock(Background());
    EXPECT_TRUE(lock);
    return h.rt->rejectedAfter;
  }
};

TEST_F(UploadTest, OneRefusedRecordOfAHundredIsRetainedWithTheServersTextAndTheOthersDelivered) {
  struct Case {
    int status;
    std::string error;
    std::string retainedText;
  };
  // The expected text depends on the status: the 400 loses the "invalid site collector request: "
  // prefix, the 409 keeps nothing of the server's words, and the 403 keeps them whole.
  const Case cases[] = {
      {400, "invalid site collector request: invalid generator sample",
       "central server returned HTTP 400: invalid generator sample"},
      {409, "invalid site collector request: sample already superseded", "central server returned HTTP 409"},
      {403, "reported firmware does not match acquisition revision",
       "central server returned HTTP 403: reported firmware does not match acquisition revision"},
  };
  // The cases share one store, so these two totals grow from case to case: after the third, three
  // records are retained and 3 * 99 = 297 are delivered.
  std::map<std::string, std::string> wantRetained;
  uint64_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    standIn.Admin("DELETE", "/admin/received");
    const std::vector<Observation> stored = StoreMany(100);
    // Index 37 is neither the oldest nor the newest record, so the refused one has accepted
    // neighbours on both sides in age.
    const std::string refused = stored[37].ID;
    Refuse(Json::array({{{"ids", {refused}}, {"status", c.status}, {"error", c.error}}}));

    // A refused record does not make the cycle fail: Upload succeeds once the refusal has been
    // narrowed down to that record, for the 403 as well.
    ASSERT_TRUE(h.rt->Upload(Background()));
    wantRetained[refused] = c.retainedText;
    EXPECT_EQ(Retained(), wantRetained);
    // Depth counts retained records along with waiting ones, so it equals the number retained so
    // far: 1, 2, then 3.
    EXPECT_EQ(Queue().Depth, static_cast<int64_t>(wantRetained.size())) << "the 99 others are deleted";

    const std::set<std::string> accepted = Accepted();
    EXPECT_EQ(accepted.size(), 99u);
    EXPECT_FALSE(accepted.contains(refused));
    const auto batches = BatchIDs();
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches[0].size(), 100u) << "the whole batch went first";
    // Seven halvings are enough to get from 100 records to one, since 2^6 = 64 < 100 <= 128 = 2^7.
    // With at most two requests per level and the first whole batch, the limit is 1 + 14 = 15.
    EXPECT_LE(batches.size(), 1u + 2 * 7) << "the bisection costs about 2 log2(100) requests";
    delivered += 99;
    EXPECT_EQ(Lifetime().DeliveredRecords, delivered);
  }
  // The refused records are retained, not lost: the next cycle has nothing
  // to send.
  standIn.Admin("DELETE", "/admin/received");
  ASSERT_TRUE(h.rt->Upload(Background()));
  EXPECT_TRUE(standIn.Received("batches").empty());
}

TEST_F(UploadTest, AFailingServerLeavesEverythingAndTheTaskBacksOffThenResets) {
  const std::vector<Observation> stored = StoreMany(10);
  // With times set to 0 the rule is not used up by its first answer: it meets three batches here
  // and stays until ClearRules.
  standIn.AddRules(Json::array({{{"route", "batch"}, {"times", 0}, {"status", 500}, {"error", "overloaded"}}}));

  struct Wait {
    Duration d;
    bool wake;
  };
  // Guards waits and depths while the task runs, since the hook fills them on the task's thread.
  // After the join they are read without it.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Wait> waits;
  std::vector<int64_t> depths;  // the queue depth seen at each wait
  // The hook replaces the real waiting, so back-offs of seconds cost no time: it records the
  // requested duration and returns at once. It is set before the thread starts because the task
  // calls it from its first wait on.
  h.rt->uploadWait = [&](const Context& ctx, Duration d, Signal* wake) {
    const int64_t depth = Queue().Depth;
    size_t n;
    {
      std::lock_guard lock(mu);
      waits.push_back({d, wake != nullptr});
      depths.push_back(depth);
      n = waits.size();
      changed.notify_all();
    }
    // Before the fourth failed cycle the server recovers.
    if (n == 5) standIn.ClearRules();
    if (n < 6) return true;
    // The sixth call parks the task until cancel(), so no seventh wait can be recorded and the
    // size checked below stays exact.
    ctx.Wait();
    return false;
  };
  auto [ctx, cancel] = WithCancel(Background());
  // The init-capture gives the task its own copy of the context, while the rest is captured by
  // reference and must outlive the thread, hence the join below.
  std::thread task([&, ctx = ctx] { h.rt->runUploads(ctx); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, testing::kWaitBound, [&] { return waits.size() == 6; }))
        << "the upload task stopped after " << waits.size() << " waits";
  }
  // The task is parked in the hook's ctx.Wait(), so the join can succeed only after the context
  // has been cancelled.
  cancel();
  testing::JoinWithin(task, "the upload task after its context ended");

  // The second value tells whether the task passed a wake signal. The burst pause and the back-off
  // waits pass none, so newly stored records cannot cut them short.
  const std::vector<std::pair<Duration, bool>> want = {
      {1s, true},  {100ms, false},               // idle: a signal or the 1 s poll, then the burst pause
      {1s, false}, {2s, false},    {4s, false},  // three failed cycles
      {1s, true},                                // a success resets the back-off
  };
  ASSERT_EQ(waits.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(waits[i].d, want[i].first) << "wait " << i;
    EXPECT_EQ(waits[i].wake, want[i].second) << "wait " << i;
  }
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(depths[i], 10) << "nothing is deleted by a failed cycle (wait " << i << ")";
  EXPECT_EQ(depths[5], 0);

  EXPECT_EQ(standIn.Received("scripted").size(), 3u) << "three batches answered 500";
  // The batches answered with 500 are logged under "scripted" and not here, which leaves the
  // single batch that got through.
  const Json batches = standIn.Received("batches");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["status"], 200);
  EXPECT_EQ(batches[0]["ids"].size(), 10u);
  const CollectorCounters c = Lifetime();
  EXPECT_EQ(c.UploadAttempts, 4u);
  EXPECT_EQ(c.UploadFailures, 3u);
  EXPECT_EQ(c.UploadRetries, 3u) << "every attempt after the first carried records sent before";
  EXPECT_EQ(c.DeliveredRecords, 10u);
  EXPECT_EQ(h.rt->lastError, "") << "the success cleared the upload fault";
}

TEST_F(UploadTest, AFailedCycleIsRecordedUnderUpload) {
  StoreMany(2);
  standIn.AddRules(Json::array({{{"route", "batch"}, {"status", 503}}}));
  auto failed = h.rt->Upload(Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "central server returned HTTP 503");
  // Upload returns its error without needing the task, so the test makes the componentError call
  // itself. The component name becomes the prefix of lastError.
  h.rt->componentError("upload", failed.error());
  EXPECT_EQ(h.rt->lastError, "upload: central server returned HTTP 503");
  EXPECT_EQ(Queue().Depth, 2);
}

// What decides is the token the failed request was sent with, which the error carries as
// HTTPToken, compared with the token the runtime holds when the answer arrives.
TEST_F(UploadTest, A401MarksThePairingUnauthorizedOnlyForTheTokenThatIsStillCurrent) {
  StoreMany(3);
  const std::string enrolledToken = h.rt->Identity().Token;

  // The answer to a request sent with the old token arrives after the
  // pairing was renewed: the new pairing stays authorized.
  standIn.AddRules(Json::array({{{"route", "batch"}, {"status", 401}, {"error", "revoked"}, {"hold", true}}}));
  auto upload = std::async(std::launch::async, [&] { return h.rt->Upload(Background()); });
  // The token may be changed only once the batch has arrived. Any earlier, the request could go
  // out with the renewed token and the answer would not be stale.
  ASSERT_TRUE(WaitUntil([&] { return !standIn.Received("scripted").empty(); }, "the batch reached the stand-in"));
  {
    std::lock_guard lock(h.rt->mu);
    h.rt->identity.Token = "renewed-token";
  }
  standIn.Admin("POST", "/admin/release");
  ASSERT_EQ(upload.wait_for(testing::kWaitBound), std::future_status::ready);
  auto stale = upload.get();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().HTTPStatus(), 401);
  EXPECT_EQ(stale.error().HTTPToken(), enrolledToken);
  EXPECT_FALSE(h.rt->Identity().Unauthorized);

  // A 401 for the current token marks the pairing and saves the mark;
  // nothing is deleted.
  auto current = h.rt->Upload(Background());
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().HTTPStatus(), 401);
  EXPECT_TRUE(h.rt->Identity().Unauthorized);
  Identity saved;
  ASSERT_TRUE(h.outbox->Load(Background(), "identity", saved));
  EXPECT_TRUE(saved.Unauthorized);
  EXPECT_EQ(Queue().Depth, 3);
}

// A 401 may answer a half of a refused batch rather than the batch: the
// ordinary cycle's bisection and the retained pass's both meet it, and it
// marks the pairing just as a 401 to a whole batch does.
TEST_F(UploadTest, A401MetWhileARefusedBatchIsSplitMarksThePairingUnauthorized) {
  const Json refused = {{"route", "batch"}, {"status", 400}, {"error", "invalid site collector request: bad sample"}};
  const Json revoked = {{"route", "batch"}, {"status", 401}, {"error", "revoked"}};
  // This rule changes nothing in the answer but takes a place in the order. Without it the probe
  // of one record would use up the refusal meant for the batch after it.
  const Json accepted = {{"route", "batch"}, {"delay_ms", 0}};  // the route answers as usual
  struct Case {
    std::string name;
    Json rules;      // taken by the requests in order
    bool retained;   // the records are retained ones
    int delivered;   // records acknowledged before the 401
    std::function<Status()> run;
  };
  const Case cases[] = {
      {"upload cycle", Json::array({refused, revoked}), false, 0, [&] { return h.rt->Upload(Background()); }},
      // The probe of one record is accepted; the next batch is refused and
      // split.
      {"retained pass", Json::array({accepted, refused, revoked}), true, 1,
       [&] { return h.rt->RetryRejected(Background()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The case before left the pairing unauthorized, and a retained pass sends nothing in that
      // state. The saved identity is reset too, so that the mark loaded below must come from this
      // case.
      std::lock_guard lock(h.rt->mu);
      h.rt->identity.Unauthorized = false;
    }
    ASSERT_TRUE(h.outbox->Save(Background(), "identity", h.rt->Identity()));
    standIn.Admin("DELETE", "/admin/received");
    const std::vector<Observation> stored = StoreMany(5);
    if (c.retained) ASSERT_TRUE(h.outbox->Quarantine(Background(), stored, "central server returned HTTP 400"));
    // The first case delivers nothing, so its five records are still queued when the second
    // starts. There before is 10, the accepted probe brings the depth to 9, and 5 - 1 = 4 records
    // stay retained.
    const int64_t before = Queue().Depth;
    standIn.AddRules(c.rules);

    const Status r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().HTTPStatus(), 401) << r.error().text();
    EXPECT_EQ(standIn.Received("scripted").size(), c.rules.size()) << "the 401 answered the first half";
    EXPECT_TRUE(h.rt->Identity().Unauthorized) << "a 401 inside the bisection left the pairing as it was";
    Identity saved;
    ASSERT_TRUE(h.outbox->Load(Background(), "identity", saved));
    EXPECT_TRUE(saved.Unauthorized);
    EXPECT_EQ(Queue().Depth, before - c.delivered) << "only acknowledged records are deleted";
    const size_t stillRetained = c.retained ? stored.size() - static_cast<size_t>(c.delivered) : 0;
    EXPECT_EQ(Retained().size(), stillRetained) << "nothing is retained for a 401";
    standIn.ClearRules();
  }
}

// The operator releases the retained records while a retained pass has
// them at the server, which still refuses them: the release stands. The
// pass retains them again only before the release, never after it.
TEST_F(UploadTest, TheOperatorsReleaseIsNotUndoneByARetainedPassInProgress) {
  const std::vector<Observation> stored = StoreMany(1);
  ASSERT_TRUE(h.outbox->Quarantine(Background(), stored, "central server returned HTTP 400"));
  Refuse(Json::array({{{"ids", {stored[0].ID}}, {"status", 400}, {"error", "still refused"}}}));
  // The hold delays the answer without setting a status, so after the release the refusal above
  // still decides it. That keeps the pass at the server for as long as the test needs.
  standIn.AddRules(Json::array({{{"route", "batch"}, {"hold", true}}}));

  auto pass = std::async(std::launch::async, [&] { return h.rt->RetryRejected(Background()); });
  ASSERT_TRUE(WaitUntil([&] { return !standIn.Received("batches").empty(); }, "the retained record at the server"));
  auto release = std::async(std::launch::async, [&] { return h.rt->RetryQuarantine(Background()); });
  // The answer may be let go only when the release overlaps the pass; otherwise the pass could
  // finish first and the race would not happen. The release counts as under way if it has finished
  // or if it is queued on uploadMu. wait_for(0s) polls without blocking.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return release.wait_for(0s) == std::future_status::ready || h.rt->uploadMu.Waiting() == 1;
      },
      "the release done, or waiting for the retained batch"));
  standIn.Admin("POST", "/admin/release");

  ASSERT_EQ(pass.wait_for(testing::kWaitBound), std::future_status::ready) << "the retained pass hangs";
  ASSERT_EQ(release.wait_for(testing::kWaitBound), std::future_status::ready) << "the release hangs";
  EXPECT_TRUE(pass.get());
  const Status released = release.get();
  EXPECT_TRUE(released) << released.error().text();
  EXPECT_EQ(Retained(), (std::map<std::string, std::string>{})) << "the pass retained the released record again";
  EXPECT_EQ(Queue().Quarantined, 0);
  EXPECT_EQ(Queue().Depth, 1) << "the record waits in the ordinary queue";
}

TEST_F(UploadTest, ThirtyRetainedRecordsAllAcceptedAreOfferedAsOneThenTwentyThenNine) {
  const std::vector<Observation> stored = StoreMany(30);
  ASSERT_TRUE(h.outbox->Quarantine(Background(), stored, "central server returned HTTP 400"));

  ASSERT_TRUE(h.rt->RetryRejected(Background()));
  std::vector<size_t> sizes;
  std::vector<std::string> offered;
  for (const auto& ids : BatchIDs()) {
    sizes.push_back(ids.size());
    offered.insert(offered.end(), ids.begin(), ids.end());
  }
  // A single record goes first as a probe. Once it is accepted, the other 29 follow in batches of
  // at most 20, which gives 20 and 9.
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 20, 9}));
  std::vector<std::string> want;
  for (const Observation& o : stored) want.push_back(o.ID);
  EXPECT_EQ(offered, want) << "oldest first";
  EXPECT_EQ(Queue().Depth, 0);
  EXPECT_EQ(Lifetime().DeliveredRecords, 30u);
}

TEST_F(UploadTest, AStillRefusedFirstRetainedRecordIsRetainedAgainAndTheNextPassStartsAfterIt) {
  const std::vector<Observation> stored = StoreMany(3);
  ASSERT_TRUE(h.outbox->Quarantine(Background(), stored, "central server returned HTTP 400"));
  Refuse(Json::array({{{"ids", {stored[0].ID}}, {"status", 409}, {"error", "still conflicting"}}}));

  ASSERT_TRUE(h.rt->RetryRejected(Background()));
  EXPECT_EQ(BatchIDs(), (std::vector<std::vector<std::string>>{{stored[0].ID}})) << "only the probe went";
  // Only the probed record's text changes, from the 400 it was retained with to the new 409. The
  // other two were not offered and keep theirs.
  EXPECT_EQ(Retained(), (std::map<std::string, std::string>{{stored[0].ID, "central server returned HTTP 409"},
                                                            {stored[1].ID, "central server returned HTTP 400"},
                                                            {stored[2].ID, "central server returned HTTP 400"}}));
  // Asks for at most one retained record after sequence 0, the oldest one, to learn the
  // AcquisitionSequence the store holds for it. The cursor must stand exactly there.
  auto first = h.outbox->RejectedAfter(Background(), 0, 1);
  ASSERT_TRUE(first && first->size() == 1);
  EXPECT_EQ(Cursor(), first->front().AcquisitionSequence);

  // The next pass starts with the second record, delivers the rest and
  // comes round to the first again.
  standIn.Admin("DELETE", "/admin/received");
  ASSERT_TRUE(h.rt->RetryRejected(Background()));
  // The second record is the new probe. The batch after it stops at the end of the list with the
  // third alone, and the first record comes in a request of its own after the wrap. It is refused
  // again, so the cursor ends where it began.
  EXPECT_EQ(BatchIDs(), (std::vector<std::vector<std::string>>{{stored[1].ID}, {stored[2].ID}, {stored[0].ID}}));
  EXPECT_EQ(Retained(), (std::map<std::string, std::string>{{stored[0].ID, "central server returned HTTP 409"}}));
  EXPECT_EQ(Cursor(), first->front().AcquisitionSequence);
}

TEST_F(UploadTest, NothingIsSentWithoutATokenAndRetainedRecordsWaitWhileUnauthorized) {
  const std::vector<Observation> stored = StoreMany(4);
  // One of the four records is retained and three stay in the ordinary queue, so both kinds are
  // present in each step below.
  ASSERT_TRUE(h.outbox->Quarantine(Background(), {stored[0]}, "central server returned HTTP 400"));
  standIn.Admin("PUT", "/admin/diagnostics",
                Json{{"items", Json::array({{{"id", "job-1"},
                                             {"kind", "read_once"},
                                             {"assignment", testing::AssignmentJSON("a")},
                                             {"expires_at", "2099-01-01T00:00:00Z"}}})}});
  const std::string token = h.rt->Identity().Token;
  // Reading this count does not itself raise it, or the equality check below could not hold.
  auto requests = [&] { return standIn.Stats()["https"]["requests"].get<uint64_t>(); };

  {
    std::lock_guard lock(h.rt->mu);
    h.rt->identity.Token.clear();
  }
  const uint64_t before = requests();
  EXPECT_TRUE(h.rt->Upload(Background()));
  EXPECT_TRUE(h.rt->RetryRejected(Background()));
  EXPECT_TRUE(h.rt->Heartbeat(Background()));
  EXPECT_TRUE(h.rt->Diagnostics(Background()));
  EXPECT_EQ(requests(), before) << "not enrolled: no request at all";

  // An unauthorized pairing keeps uploading (the server's answer keeps it
  // so) but re-offers no retained record.
  {
    std::lock_guard lock(h.rt->mu);
    h.rt->identity.Token = token;
    h.rt->identity.Unauthorized = true;
  }
  EXPECT_TRUE(h.rt->RetryRejected(Background()));
  // Checked before the upload, while an empty log still proves that the retained pass sent
  // nothing.
  EXPECT_TRUE(standIn.Received("batches").empty());
  EXPECT_TRUE(h.rt->Upload(Background()));
  EXPECT_EQ(standIn.Received("batches").size(), 1u);
  // Of the four records, the three ordinary ones went out in the single batch.
  EXPECT_EQ(Queue().Depth, 1) << "the retained record waits";
}

TEST_F(UploadTest, AStatisticsFailureIsShownAndMarkedButDeliveryGoesOn) {
  StoreMany(5);
  {
    // The counters become unreadable: every statistics update fails.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((h.dir.path() + "/collector.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    // Only the statistics data is overwritten, through a connection that is closed again before
    // the upload. The outbox table stays intact, so records can still be read, sent and deleted.
    EXPECT_EQ(sqlite3_exec(db, "UPDATE collector_statistics SET data='not counters'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The cycle still reports success. The statistics failure shows up in statisticsLost and in
  // lastError, under the component "statistics" and not "upload".
  ASSERT_TRUE(h.rt->Upload(Background()));
  EXPECT_EQ(Queue().Depth, 0) << "delivered all the same";
  EXPECT_EQ(Accepted().size(), 5u);
  EXPECT_TRUE(h.outbox->statisticsLost);
  EXPECT_EQ(h.rt->lastError, "statistics: statistics unavailable; collection continues");
}

// The upload task's waits, recorded; the task is held at the wait that
// `stopAt` picks until its context ends.
struct RecordedWaits {
  struct Wait {
    Duration d;
    bool wake;
    bool signalled;  // a wake-up was pending
  };
  // Called with mu held and after the current wait has been appended, so a size of 3 means the
  // third wait. It must not lock mu itself.
  std::function<bool(const std::vector<Wait>&)> stopAt;
  std::mutex mu;
  std::vector<Wait> waits;
  // Opened once the task is parked at the chosen wait. Tests wait for it, cancel, join, and only
  // then read waits without the lock.
  testing::Latch stopped;

  UploadWaiter Waiter() {
    // The hook keeps a pointer to this object, so the object must outlive the task. The tests join
    // the thread before it goes out of scope.
    return [this](const Context& ctx, Duration d, Signal* wake) {
      // Taking the pending wake-up uses it up, as a real wait would, so one signal is not reported
      // again at a later wait. A wait without a signal counts as not signalled.
      const bool signalled = wake && wake->TryReceive();
      bool stop;
      {
        std::lock_guard lock(mu);
        waits.push_back({d, wake != nullptr, signalled});
        stop = stopAt(waits);
      }
      if (!stop) return true;
      stopped.Open();
      ctx.Wait();
      return false;
    };
  }
};

TEST_F(UploadTest, ABacklogTravelsInFullBatchesWithoutPausesBetweenThem) {
  // Two collectors, 120 records each: every batch holds the newest record
  // of each and the oldest of the rest.
  for (int i = 0; i < 120; ++i) {
    Store("a");
    Store("b");
  }
  RecordedWaits recorded;
  recorded.stopAt = [](const auto& waits) { return waits.size() == 3; };
  h.rt->uploadWait = recorded.Waiter();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread task([&, ctx = ctx] { h.rt->runUploads(ctx); });
  EXPECT_TRUE(recorded.stopped.Wait("the upload task waiting again"));
  cancel();
  testing::JoinWithin(task, "the upload task after its context ended");

  std::vector<size_t> sizes;
  for (const auto& ids : BatchIDs()) sizes.push_back(ids.size());
  // A batch holds at most 100 records, so 240 travel as 100, 100 and 40.
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 40}));
  EXPECT_EQ(Accepted().size(), 240u);
  // Three batches but three waits in total: the idle wait, the one burst pause before the first
  // batch, and the idle wait after the last. A pause between batches would show as an extra entry.
  ASSERT_EQ(recorded.waits.size(), 3u);
  EXPECT_EQ(recorded.waits[0].d, 1s);
  EXPECT_EQ(recorded.waits[1].d, 100ms);
  EXPECT_EQ(recorded.waits[2].d, 1s) << "idle once the queue is empty";
  EXPECT_TRUE(recorded.waits[2].wake);
  EXPECT_FALSE(recorded.waits[2].signalled) << "no wake-up without eligible records";
}

TEST_F(UploadTest, RecordsStoredDuringACycleFollowAfterThePause) {
  StoreMany(10);
  standIn.AddRules(Json::array({{{"route", "batch"}, {"hold", true}}}));
  RecordedWaits recorded;
  recorded.stopAt = [](const auto& waits) { return waits.size() == 5; };
  h.rt->uploadWait = recorded.Waiter();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread task([&, ctx = ctx] { h.rt->runUploads(ctx); });
  // While the first batch is with the server, five more records arrive.
  ASSERT_TRUE(WaitUntil([&] { return !standIn.Received("scripted").empty(); }, "the first batch at the server"));
  StoreMany(5);
  standIn.Admin("POST", "/admin/release");
  EXPECT_TRUE(recorded.stopped.Wait("the upload task idle again"));
  cancel();
  testing::JoinWithin(task, "the upload task after its context ended");

  std::vector<size_t> sizes;
  for (const auto& ids : BatchIDs()) sizes.push_back(ids.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 5}));
  ASSERT_EQ(recorded.waits.size(), 5u);
  // The first wait has no pending signal although ten records are stored, so Store alone does not
  // raise one. The wake-up pending at the third wait comes from the upload side, with five records
  // left over, and the last wait has none because the queue is empty.
  const std::vector<std::tuple<Duration, bool, bool>> want = {
      {1s, true, false}, {100ms, false, false},  // the first batch
      {1s, true, true}, {100ms, false, false},   // woken at once for the rest, after the pause
      {1s, true, false},                         // idle
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(recorded.waits[i].d, std::get<0>(want[i])) << i;
    EXPECT_EQ(recorded.waits[i].wake, std::get<1>(want[i])) << i;
    EXPECT_EQ(recorded.waits[i].signalled, std::get<2>(want[i])) << i;
  }
}

}  // namespace
}  // namespace sc

namespace sc {
namespace {

// A stop that begins just as the server's acknowledgement arrives must not
// keep the acknowledged records: they would be sent again after the
// restart. The acknowledgement step gets a context that has already ended.
TEST_F(UploadTest, AnAcknowledgementThatArrivesAsTheStopBeginsStillDeletesItsRecords) {
  const std::vector<Observation> stored = StoreMany(3);
  std::vector<Acknowledgement> acks;
  for (size_t i = 0; i < stored.size(); ++i) acks.push_back({stored[i].ID, "accepted", static_cast<int64_t>(i + 1)});
  auto [stopped, stop] = WithCancel(Background());
  // Ending the context before the call fixes the timing, so the test does not depend on hitting
  // the moment when a stop and an answer cross.
  stop();
  {
    // acknowledgeUpload is called directly here, so the test takes uploadMu itself, as for other
    // upload state. The block ends before the checks and releases it.
    auto upload = h.rt->uploadMu.Lock(Background());
    ASSERT_TRUE(upload);
    ASSERT_TRUE(h.rt->acknowledgeUpload(stopped, stored, acks));
  }
  EXPECT_EQ(Queue().Depth, 0) << "every acknowledged record is deleted";
  EXPECT_EQ(Lifetime().DeliveredRecords, 3u);
}

}  // namespace
}  // namespace sc
