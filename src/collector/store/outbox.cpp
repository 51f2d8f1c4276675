#include "collector/store/outbox.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>

#include "collector/store/session.h"
#include "collector/store/sqlite.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace sc {

namespace {

constexpr int64_t kDefaultLimit = 10'737'418'240;  // 10 GiB
constexpr int64_t kCapLimit = 1'048'576;           // files below 1 MiB get no page cap
constexpr int64_t kPageSize = 4096;
constexpr int64_t kMaxReserve = 65'536;
constexpr int kMaxBatch = 500;
constexpr int kMaxRejectedPage = 20;
// Operations per group commit: bounds the transaction (and the work lost to
// a failed commit) while one commit still serves a whole polling burst.
constexpr size_t kMaxGroup = 64;

// The connection's pragmas come first. The rollback journal is synced at
// every commit, and at EXTRA rather than FULL: a commit is complete only
// once its journal's deletion is durable, and only EXTRA syncs the folder
// after that deletion. Without it a power cut can bring the journal back,
// and the next open rolls back a commit whose caller was told it was done
// (a stored record, an acknowledgement, a command claim).
constexpr std::array kSchema = {
    "PRAGMA busy_timeout=5000",
    "PRAGMA journal_mode=DELETE",
    "PRAGMA synchronous=EXTRA",
    "CREATE TABLE IF NOT EXISTS outbox (sequence INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL UNIQUE,"
    "collector_id TEXT NOT NULL,acquired_at TEXT NOT NULL,payload BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS outbox_source ON outbox(collector_id,sequence)",
    "CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY,value BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS control_attempts(id TEXT PRIMARY KEY,source_id TEXT NOT NULL,plant_id TEXT NOT "
    "NULL,permit TEXT NOT NULL,receipt BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS control_deliveries(id TEXT PRIMARY KEY,source_id TEXT NOT NULL,delivery BLOB NOT "
    "NULL,reported INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS outbox_usage (id INTEGER PRIMARY KEY CHECK(id=1),bytes INTEGER NOT NULL,records "
    "INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS outbox_latest (collector_id TEXT PRIMARY KEY,sequence INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS outbox_latest_sequence ON outbox_latest(sequence)",
    "CREATE TRIGGER IF NOT EXISTS outbox_insert AFTER INSERT ON outbox BEGIN UPDATE outbox_usage SET "
    "bytes=bytes+length(new.payload),records=records+1 WHERE id=1; END",
    "CREATE TRIGGER IF NOT EXISTS outbox_insert_latest AFTER INSERT ON outbox BEGIN INSERT INTO outbox_latest "
    "VALUES(new.collector_id,new.sequence) ON CONFLICT(collector_id) DO UPDATE SET sequence=excluded.sequence; END",
    "CREATE TRIGGER IF NOT EXISTS outbox_delete AFTER DELETE ON outbox BEGIN UPDATE outbox_usage SET "
    "bytes=bytes-length(old.payload),records=records-1 WHERE id=1; END",
    "CREATE TRIGGER IF NOT EXISTS outbox_delete_latest AFTER DELETE ON outbox WHEN EXISTS (SELECT 1 FROM "
    "outbox_latest WHERE collector_id=old.collector_id AND sequence=old.sequence) BEGIN DELETE FROM outbox_latest "
    "WHERE collector_id=old.collector_id; INSERT INTO outbox_latest SELECT collector_id,sequence FROM outbox WHERE "
    "collector_id=old.collector_id ORDER BY sequence DESC LIMIT 1; END",
};

struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};

constexpr std::array kAddedColumns = {
    AddedColumn{"outbox", "upload_attempted", "INTEGER NOT NULL DEFAULT 0"},
    AddedColumn{"outbox", "quarantined", "INTEGER NOT NULL DEFAULT 0"},
    AddedColumn{"outbox", "quarantine_error", "TEXT NOT NULL DEFAULT ''"},
    AddedColumn{"outbox_usage", "quarantined", "INTEGER NOT NULL DEFAULT 0"},
};

// The delete trigger's first form (above) does not know about retained rows;
// it is replaced by the second form on every open.
constexpr std::array kRetention = {
    "CREATE INDEX IF NOT EXISTS outbox_eligible ON outbox(quarantined,sequence)",
    "DROP TRIGGER IF EXISTS outbox_delete_latest",
    "CREATE TRIGGER outbox_delete_latest AFTER DELETE ON outbox WHEN EXISTS (SELECT 1 FROM outbox_latest WHERE "
    "collector_id=old.collector_id AND sequence=old.sequence) BEGIN DELETE FROM outbox_latest WHERE "
    "collector_id=old.collector_id; INSERT INTO outbox_latest SELECT collector_id,sequence FROM outbox WHERE "
    "collector_id=old.collector_id AND quarantined=0 ORDER BY sequence DESC LIMIT 1; END",
    "CREATE TRIGGER IF NOT EXISTS outbox_quarantine AFTER UPDATE OF quarantined ON outbox WHEN "
    "old.quarantined<>new.quarantined BEGIN UPDATE outbox_usage SET "
    "quarantined=quarantined+new.quarantined-old.quarantined WHERE id=1; DELETE FROM outbox_latest WHERE "
    "collector_id=new.collector_id; INSERT INTO outbox_latest SELECT collector_id,sequence FROM outbox WHERE "
    "collector_id=new.collector_id AND quarantined=0 ORDER BY sequence DESC LIMIT 1; END",
    "CREATE TRIGGER IF NOT EXISTS outbox_delete_quarantine AFTER DELETE ON outbox WHEN old.quarantined<>0 BEGIN "
    "UPDATE outbox_usage SET quarantined=quarantined-1 WHERE id=1; END",
};

// Fixed planner statistics for the two outbox indexes. Without them SQLite
// answers the latest-record triggers' "collector_id=? AND quarantined=0
// ORDER BY sequence DESC LIMIT 1" from outbox_eligible, walking every
// eligible record from the newest down until one of that collector turns
// up: with a backlog of a thousand collectors, each acknowledged newest
// record cost a thousand row reads. The figures say what holds for every
// outbox: few records per collector, half of all records per retention
// state. They are data-independent, so they are written at every open and
// never need ANALYZE over the records.
constexpr std::array kPlannerStatistics = {
    "ANALYZE sqlite_master",
    "DELETE FROM sqlite_stat1 WHERE tbl='outbox' AND idx IN ('outbox_source','outbox_eligible')",
    "INSERT INTO sqlite_stat1(tbl,idx,stat) VALUES('outbox','outbox_source','1000000 1000 1'),"
    "('outbox','outbox_eligible','1000000 500000 1')",
    "ANALYZE sqlite_master",
};

constexpr const char* kPendingSQL =
    "WITH live AS (SELECT sequence FROM outbox_latest ORDER BY sequence DESC LIMIT ?), replay AS (SELECT sequence "
    "FROM outbox WHERE quarantined=0 AND sequence NOT IN (SELECT sequence FROM live) ORDER BY sequence LIMIT "
    "(?-(SELECT COUNT(*) FROM live))), selected AS (SELECT sequence FROM live UNION ALL SELECT sequence FROM "
    "replay) SELECT sequence,payload FROM outbox WHERE quarantined=0 AND sequence IN (SELECT sequence FROM "
    "selected) ORDER BY sequence";

Result<int64_t> QueryInt(sqlite::Connection& db, std::string_view sql) {
  SC_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare(sql));
  SC_TRY(st.Row());
  return st.Int(0);
}

// Brings the schema up to date. The connection pragmas come first (the
// journal mode cannot change inside a transaction); the schema changes run
// in one transaction, so an interrupted upgrade leaves the file as it was.
Status Migrate(sqlite::Connection& db, int64_t limit) {
  constexpr size_t kPragmas = 3;
  for (size_t i = 0; i < kPragmas; ++i) SC_TRY(db.Exec(kSchema[i]));
  SC_TRY(db.Exec("BEGIN"));
  for (size_t i = kPragmas; i < kSchema.size(); ++i) SC_TRY(db.Exec(kSchema[i]));
  for (const auto& added : kAddedColumns) {
    int64_t present = 0;
    {
      SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                          db.Prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?"));
      st.Bind(1, added.table).Bind(2, added.column);
      SC_TRY(st.Row());
      present = st.Int(0);
    }
    if (present == 0) {
      SC_TRY(db.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", added.table, added.column, added.definition)));
    }
  }
  for (const char* sql : kRetention) SC_TRY(db.Exec(sql));

  SC_ASSIGN_OR_RETURN(int64_t usageRows, QueryInt(db, "SELECT COUNT(*) FROM outbox_usage WHERE id=1"));
  if (usageRows == 0) {
    SC_TRY(db.Exec(
        "INSERT INTO outbox_usage(id,bytes,records,quarantined) SELECT "
        "1,COALESCE(SUM(length(payload)),0),COUNT(*),COALESCE(SUM(quarantined),0) FROM outbox"));
  }
  int64_t latestRows = 0, records = 0;
  {
    SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                        db.Prepare("SELECT (SELECT COUNT(*) FROM outbox_latest),records FROM outbox_usage WHERE id=1"));
    SC_TRY(st.Row());
    latestRows = st.Int(0);
    records = st.Int(1);
  }
  if (latestRows == 0 && records > 0) {
    SC_TRY(db.Exec(
        "INSERT INTO outbox_latest SELECT collector_id,MAX(sequence) FROM outbox WHERE quarantined=0 GROUP BY "
        "collector_id"));
  }
  for (const char* sql : kPlannerStatistics) SC_TRY(db.Exec(sql));
  SC_TRY(db.Exec("COMMIT"));
  if (limit >= kCapLimit) {
    SC_TRY(db.Exec(fmt::format("PRAGMA max_page_count={}", (limit - limit / 8) / kPageSize)));
  }
  return Ok();
}

// Reads stored observations (sequence, payload) and stamps each with its
// row's sequence. At most `n` rows are expected.
Result<std::vector<Observation>> ReadObservations(sqlite::Statement& st, int n) {
  std::vector<Observation> out;
  out.reserve(static_cast<size_t>(n));
  for (;;) {
    SC_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    Observation& obs = out.emplace_back();
    SC_TRY(json::Decode(st.BlobView(1), obs));
    obs.AcquisitionSequence = st.Int(0);
  }
}

int ClampCount(int n, int max) { return n <= 0 || n > max ? max : n; }

// The headroom the admission check keeps below the payload budget.
int64_t Reserve(int64_t limit) { return std::min(limit / 8, kMaxReserve); }

}  // namespace

Outbox::Outbox(std::unique_ptr<sqlite::Connection> db, int64_t limit, std::string path, TimeSource now)
    : db_(std::move(db)), limit_(limit), path_(std::move(path)), now_(std::move(now)) {}

Outbox::~Outbox() { (void)Close(); }

Status Outbox::Close() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !busy_; });
  Status closed = db_->Close();
  idle_.notify_all();  // callers queued behind the close now fail on the closed database
  return closed;
}

Result<Outbox::Session> Outbox::session(const Context& ctx) {
  DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    idle_.notify_all();
  });
  bool taken = false;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !busy_ || ctx.Done(); });
    if (!ctx.Done()) {
      busy_ = taken = true;
      holderChanges_ = db_->TotalChanges();
    }
    else if (!busy_)
      idle_.notify_one();  // pass on the wake-up this caller may have taken
  }
  wake.Stop();
  if (Error err = ctx.Err()) {
    // The context may have ended just after the connection was taken; a
    // caller that ended while waiting holds nothing and must not release
    // the connection of the operation that does.
    if (taken) release();
    return Fail(err);
  }
  db_->Attach(ctx);
  return Session(this);
}

void Outbox::release() {
  std::lock_guard lock(mu_);
  busy_ = false;
  wakeNext();
}

void Outbox::wakeNext() {
  // One waiter of each kind at a time: waking every queued caller would
  // cost a wake-up per caller for each operation. Whichever takes the
  // connection first wins; the other waits again and is woken by the next
  // release.
  idle_.notify_one();
  if (!queue_.empty()) queue_.front()->wake.notify_one();
}

Status Outbox::grouped(const Context& ctx, const Update& update) {
  Queued op{update};
  DoneRegistration wake = ctx.OnDone([this, &op] {
    std::lock_guard lock(mu_);
    op.wake.notify_one();
  });
  std::vector<Queued*> group;
  {
    std::unique_lock lock(mu_);
    queue_.push_back(&op);
    // Until another caller's group has taken this operation, this caller
    // may lead a group itself as soon as the connection is free.
    op.wake.wait(lock, [&] { return op.done || (!op.taken && (!busy_ || ctx.Done())); });
    if (!op.taken) {
      std::erase(queue_, &op);
      if (ctx.Done()) {
        if (!busy_) wakeNext();  // pass on the wake-up this caller may have taken
      } else {
        busy_ = true;
        holderChanges_ = db_->TotalChanges();
        group.push_back(&op);
        while (group.size() < kMaxGroup && !queue_.empty()) {
          group.push_back(queue_.front());
          queue_.pop_front();
        }
        for (Queued* q : group) q->taken = true;
      }
    }
  }
  // Stopped outside the lock: a running callback may be waiting for it.
  wake.Stop();
  if (!op.taken) return Fail(ctx.Err());
  if (group.empty()) return op.result;  // committed by another caller's group

  commitGroup(group);
  settleStatistics();
  refreshAdmission();
  std::lock_guard lock(mu_);
  for (Queued* q : group) {
    q->done = true;
    q->wake.notify_one();
  }
  busy_ = false;
  wakeNext();
  return op.result;
}

size_t Outbox::QueuedOperations() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// No context is attached to the connection here: the end of one caller's
// context must not interrupt a statement, since SQLite then rolls back the
// whole transaction and with it the other operations of the group.
void Outbox::commitGroup(const std::vector<Queued*>& group) {
  sqlite::Connection& db = *db_;
  // Operations that failed on their own and were undone inside the
  // transaction: their result stands whatever becomes of the group.
  std::vector<bool> settled(group.size(), false);
  Status status = db.Exec("BEGIN");
  for (size_t i = 0; i < group.size() && status; ++i) {
    Queued* q = group[i];
    status = db.Exec("SAVEPOINT collector_op");
    if (!status) break;
    const size_t mark = statisticsPending_.size();
    q->result = q->run(db);
    if (!db.InTransaction()) {
      // SQLite has rolled the whole transaction back: every savepoint is
      // gone, and with it what the earlier operations wrote.
      status = q->result ? Fail("transaction rolled back") : q->result;
      break;
    }
    if (q->result) {
      status = db.Exec("RELEASE collector_op");
      continue;
    }
    status = db.Exec("ROLLBACK TO collector_op");
    if (status) dropStatistics(mark);
    if (status) status = db.Exec("RELEASE collector_op");
    settled[i] = static_cast<bool>(status);
  }
  if (status) status = db.Exec("COMMIT");
  if (status) {
    commitStatistics();
    return;
  }
  dropStatistics(0);
  const bool lost = !db.InTransaction();
  db.Rollback();
  const Error err = storageError(status.error());
  if (lost || err == errStorageLimit) {
    // Nothing of the group is stored. Alone, each operation stands or
    // falls by itself: a record that fits is not refused because another
    // did not fit.
    for (size_t i = 0; i < group.size(); ++i) {
      if (settled[i]) continue;
      Status alone = transaction(group[i]->run);
      group[i]->result = alone ? alone : Fail(storageError(alone.error()));
    }
    return;
  }
  for (size_t i = 0; i < group.size(); ++i) {
    if (!settled[i]) group[i]->result = Fail(err);
  }
}

Status Outbox::transaction(const Update& update) {
  sqlite::Connection& db = *db_;
  Status result = Ok();
  for (const bool statistics : {true, false}) {
    withoutStatistics_ = !statistics;
    statisticsSkipped_ = false;
    result = db.Exec("BEGIN");
    if (result) result = update(db);
    if (result) result = db.Exec("COMMIT");
    if (result)
      commitStatistics();
    else
      dropStatistics(0);
    const bool lost = !result && !db.InTransaction();
    db.Rollback();
    withoutStatistics_ = false;
    if (result) {
      if (statisticsSkipped_) statisticsLost = true;
      return result;
    }
    if (!lost) break;
  }
  return result;
}

Error Outbox::storageError(Error err) {
  if (!Is(err, sqlite::errSQLiteFull)) return err;
  full = true;
  return errStorageLimit;
}

Status Outbox::Put(const Context& ctx, const Observation& observation) {
  return Put(ctx, observation, json::Encode(observation));
}

Status Outbox::Put(const Context& ctx, const Observation& observation, std::string_view payload) {
  return grouped(ctx, [&](sqlite::Connection& db) -> Status {
    // An id already stored is a success that changes nothing, even with the
    // budget spent. It is looked up before the insert: an insert that does
    // nothing on the conflict has still drawn the next AUTOINCREMENT
    // sequence, and the next record would be numbered after a gap.
    {
      SC_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare("SELECT EXISTS(SELECT 1 FROM outbox WHERE id=?)"));
      st.Bind(1, observation.ID);
      SC_TRY(st.Row());
      if (st.Int(0) != 0) return Ok();
    }
    SC_ASSIGN_OR_RETURN(int64_t stored, QueryInt(db, "SELECT bytes FROM outbox_usage WHERE id=1"));
    if (stored + static_cast<int64_t>(payload.size()) > limit_ - limit_ / 8) return Fail(errStorageLimit);
    {
      SC_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare("INSERT INTO outbox(id,collector_id,acquired_at,payload) "
                                                            "VALUES(?,?,?,?) ON CONFLICT(id) DO NOTHING"));
      st.Bind(1, observation.ID)
          .Bind(2, observation.CollectorID)
          .Bind(3, FormatRFC3339(observation.AcquiredAt.UTC()))
          .BindBlob(4, payload);
      if (Status r = st.Run(); !r) return Fail(storageError(r.error()));
    }
    if (db.Changes() == 0) return Ok();  // the id was there after all: nothing is counted again
    return statisticsTransaction(db, [&](sqlite::Connection& tx) {
      return bumpEvent(tx, observation.CollectorID, [&](CollectorCounters& c) {
        if (observation.Complete) {
          ++c.SuccessfulPulls;
          return;
        }
        ++c.FailedPulls;
        ++c.FailureReasons[observation.ErrorCode.empty() ? "incomplete" : observation.ErrorCode];
      });
    });
  });
}

Result<std::vector<Observation>> Outbox::Pending(const Context& ctx, int n) {
  n = ClampCount(n, kMaxBatch);
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  SC_ASSIGN_OR_RETURN(sqlite::Statement st, s.db().Prepare(kPendingSQL));
  st.Bind(1, int64_t{(n + 1) / 2}).Bind(2, int64_t{n});
  return ReadObservations(st, n);
}

Status Outbox::Acknowledge(const Context& ctx, const std::vector<Observation>& sent, const BatchResponse& response) {
  if (response.Items.size() != sent.size()) return Fail("incomplete batch acknowledgement");
  std::set<std::string_view> unacknowledged;
  for (const auto& obs : sent) unacknowledged.insert(obs.ID);
  for (const auto& item : response.Items) {
    // Erasing makes a second item for the same id fail like an unknown id.
    const bool known = unacknowledged.erase(item.ID) == 1;
    const bool accepted = item.Status == "accepted" || item.Status == "duplicate";
    if (!known || !accepted || item.IngestionSequence <= 0) return Fail("invalid batch acknowledgement");
  }

  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  SC_TRY(transaction([&](sqlite::Connection& db) -> Status {
    std::vector<const Observation*> delivered;
    delivered.reserve(sent.size());
    {
      SC_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare("DELETE FROM outbox WHERE id=?"));
      for (const auto& obs : sent) {
        st.Bind(1, obs.ID);
        SC_TRY(st.Run());
        if (db.Changes() == 1) delivered.push_back(&obs);
        st.Reset();
      }
    }
    return deliveryStatistics(db, delivered);
  }));
  full = false;
  return Ok();
}

// The delivery counters of a whole acknowledgement, written once per
// collector instead of once per record, with the outcome counting record by
// record would have: each collector's rows are bumped under a savepoint of
// their own, and a record whose collector rows could not be counted is left
// out of the site-wide rows too; when the site-wide rows cannot be counted,
// nothing of the acknowledgement is.
Status Outbox::deliveryStatistics(sqlite::Connection& db, const std::vector<const Observation*>& delivered) {
  if (delivered.empty()) return Ok();
  struct Delivery {
    uint64_t records = 0;
    uint64_t bytes = 0;
  };
  std::vector<std::pair<std::string_view, Delivery>> perCollector;  // in order of first delivery
  std::map<std::string_view, size_t> index;
  Delivery site;
  for (const Observation* obs : delivered) {
    const uint64_t bytes = json::Encode(*obs).size();
    if (obs->CollectorID.empty()) {
      ++site.records;
      site.bytes += bytes;
      continue;
    }
    auto [it, fresh] = index.try_emplace(obs->CollectorID, perCollector.size());
    if (fresh) perCollector.emplace_back(obs->CollectorID, Delivery{});
    Delivery& d = perCollector[it->second].second;
    ++d.records;
    d.bytes += bytes;
  }
  const Time now = now_();
  auto count = [](const Delivery& d) {
    return [d](CollectorCounters& c) {
      c.DeliveredRecords += d.records;
      c.UploadedPayloadBytes += d.bytes;
    };
  };
  return statisticsTransaction(db, [&](sqlite::Connection& tx) -> Status {
    for (const auto& [collector, d] : perCollector) {
      bool counted = false;
      SC_TRY(statisticsTransaction(tx, [&](sqlite::Connection& inner) -> Status {
        SC_TRY(bumpStatistics(inner, collector, now, count(d)));
        counted = true;
        return Ok();
      }));
      if (!counted) continue;
      site.records += d.records;
      site.bytes += d.bytes;
    }
    if (site.records == 0) return Ok();
    return bumpStatistics(tx, "", now, count(site));
  });
}

Result<std::vector<Observation>> Outbox::RejectedAfter(const Context& ctx, int64_t cursor, int n) {
  n = ClampCount(n, kMaxRejectedPage);
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  SC_ASSIGN_OR_RETURN(sqlite::Statement st, s.db().Prepare("SELECT sequence,payload FROM outbox WHERE quarantined=1 "
                                                           "AND sequence>? ORDER BY sequence LIMIT ?"));
  st.Bind(1, cursor).Bind(2, int64_t{n});
  return ReadObservations(st, n);
}

Status Outbox::Quarantine(const Context& ctx, const std::vector<Observation>& observations, std::string_view text) {
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  sqlite::Connection& db = s.db();
  SC_TRY(db.Exec("BEGIN"));
  for (const auto& obs : observations) {
    SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                        db.Prepare("UPDATE outbox SET quarantined=1,quarantine_error=? WHERE id=?"));
    st.Bind(1, text).Bind(2, obs.ID);
    SC_TRY(st.Run());
  }
  return db.Exec("COMMIT");
}

Status Outbox::RetryQuarantine(const Context& ctx) {
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  return s.db().Exec(
      "UPDATE outbox SET quarantined=0,quarantine_error='' WHERE sequence IN (SELECT sequence FROM outbox WHERE "
      "quarantined=1 ORDER BY sequence LIMIT 500)");
}

Result<QueueStats> Outbox::Stats(const Context& ctx) {
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  return stats(s.db());
}

Result<QueueStats> Outbox::stats(sqlite::Connection& db) {
  SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                      db.Prepare("SELECT records,bytes,quarantined,(SELECT acquired_at FROM outbox ORDER BY sequence "
                                 "LIMIT 1),COALESCE((SELECT quarantine_error FROM outbox WHERE quarantined=1 ORDER BY "
                                 "sequence DESC LIMIT 1),'') FROM outbox_usage WHERE id=1"));
  SC_TRY(st.Row());
  QueueStats out;
  out.Depth = st.Int(0);
  out.Bytes = st.Int(1);
  out.Quarantined = st.Int(2);
  if (!st.IsNull(3)) {
    SC_ASSIGN_OR_RETURN(out.Oldest, ParseRFC3339(st.Text(3)));
  }
  out.QuarantineError = st.Text(4);
  out.Limit = limit_;
  return out;
}

Status Outbox::admissionFigures(sqlite::Connection& db, QueueStats* queue) {
  SC_ASSIGN_OR_RETURN(QueueStats figures, stats(db));
  if (queue) *queue = figures;
  const int64_t reserve = Reserve(limit_);
  if (figures.Bytes + reserve >= limit_ - limit_ / 8) return Fail(errStorageLimit);
  if (limit_ >= kCapLimit) {
    SC_ASSIGN_OR_RETURN(int64_t pages, QueryInt(db, "PRAGMA page_count"));
    SC_ASSIGN_OR_RETURN(int64_t freePages, QueryInt(db, "PRAGMA freelist_count"));
    SC_ASSIGN_OR_RETURN(int64_t maxPages, QueryInt(db, "PRAGMA max_page_count"));
    if ((maxPages - pages + freePages) * kPageSize < reserve) return Fail(errStorageLimit);
  }
  return Ok();
}

void Outbox::refreshAdmission() {
  const int64_t changes = db_->TotalChanges();
  {
    std::lock_guard lock(mu_);
    if (changes < 0 || (admission_ && changes == admissionChanges_)) return;
  }
  QueueStats queue;
  Status figures = admissionFigures(*db_, &queue);
  // The queue figures are read first: a refusal comes after them.
  const bool queueRead = figures || figures.error() == errStorageLimit;
  {
    std::lock_guard lock(mu_);
    // A database error is not kept: the next check reads the figures itself
    // and reports the error then.
    if (queueRead)
      admission_ = std::move(figures);
    else
      admission_.reset();
    admissionChanges_ = changes;
  }
  renewKeptReport(changes, queueRead ? &queue : nullptr);
}

Status Outbox::CanAcquire(const Context& ctx) {
  if (Error err = ctx.Err()) return Fail(err);
  std::optional<Status> figures;
  {
    std::lock_guard lock(mu_);
    figures = admission_;
  }
  if (!figures) {
    SC_ASSIGN_OR_RETURN(Session s, session(ctx));
    figures = admissionFigures(s.db());
  }
  SC_TRY(*figures);
  if (!full) return Ok();
  return probeDisk(Reserve(limit_));
}

// Proves that the disk holding the database has room for `reserve` bytes.
Status Outbox::probeDisk(int64_t reserve) {
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  auto file = CreateTempFile(dir, ".capacity-");
  if (!file) return Fail(Error::Join({errStorageLimit, file.error()}));
  std::vector<Error> causes{ErrorOf(file->Write(std::string(static_cast<size_t>(reserve), '\0')))};
  if (!causes.back()) causes.push_back(ErrorOf(file->Sync()));
  causes.push_back(ErrorOf(file->Close()));
  (void)RemoveFile(file->path());
  if (Error cause = Error::Join(std::move(causes))) return Fail(Error::Join({errStorageLimit, cause}));
  full = false;
  return Ok();
}

Status Outbox::saveState(const Context& ctx, std::string_view key, const std::string& value) {
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  SC_ASSIGN_OR_RETURN(sqlite::Statement st, s.db().Prepare("INSERT INTO state(key,value) VALUES(?,?) ON "
                                                           "CONFLICT(key) DO UPDATE SET value=excluded.value"));
  st.Bind(1, key).BindBlob(2, value);
  if (Status r = st.Run(); !r) return Fail(storageError(r.error()));
  return Ok();
}

Result<std::string> Outbox::loadState(const Context& ctx, std::string_view key) {
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  return loadState(s.db(), key);
}

Result<std::string> Outbox::loadState(sqlite::Connection& db, std::string_view key) {
  SC_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare("SELECT value FROM state WHERE key=?"));
  st.Bind(1, key);
  SC_TRY(st.Row());
  return st.Blob(0);
}

Result<std::unique_ptr<Outbox>> OpenOutbox(const std::string& dataDir, int64_t storageLimit, TimeSource now) {
  const int64_t limit = storageLimit <= 0 ? kDefaultLimit : storageLimit;
  // The database holds the pairing token: only the service's account may
  // read it.
  SC_TRY(MakeDirectories(dataDir, 0700));
  const std::string path = JoinPath(dataDir, "collector.sqlite");
  SC_TRY(TouchFile(path, 0600));
  SC_TRY(SetFileMode(path, 0600));

  SC_ASSIGN_OR_RETURN(std::unique_ptr<sqlite::Connection> db, sqlite::Connection::Open(path));
  if (Status r = Migrate(*db, limit); !r) {
    db->Rollback();
    (void)db->Close();
    return Fail(Error::Context(fmt::format("open outbox {}", path), r.error()));
  }
  std::unique_ptr<Outbox> outbox(new Outbox(std::move(db), limit, path, now ? std::move(now) : TimeSource(Now)));
  if (Status r = outbox->initializeStatistics(Context::Background()); !r) {
    (void)outbox->Close();
    return Fail(Error::Context(fmt::format("open outbox {}", path), r.error()));
  }
  // The first figures; schema statements do not count as changes, so the
  // refresh after the next operation would not know they are needed.
  outbox->refreshAdmission();
  return outbox;
}

}  // namespace sc
