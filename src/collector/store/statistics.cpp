// Collector statistics: daily and lifetime counters kept in the outbox
// database and updated inside the transactions of the events they count.
#include <cstdlib>

#include "collector/store/outbox.h"
#include "collector/store/session.h"
#include "collector/store/sqlite.h"

namespace sc {

namespace {

constexpr const char* kStartedAtKey = "statistics_started_at";
// The same key is spelled out in the SQL of statisticsTransaction, where its value is the JSON
// text true that statisticsReport decodes. The two spellings must stay equal.
constexpr const char* kIncompleteKey = "statistics_incomplete";

// "IST (UTC+05:30)": the zone's name, the sign and hours of its offset
// (truncated), and the minutes of its absolute offset.
std::string ZoneText(const LocalTime& local) {
  // An offset of 19800 seconds gives 5 and 30, written "+05:30"; -12600 gives -3 and 30, written
  // "-03:30". The minutes come from the absolute value so that no second sign appears.
  const int hours = local.offsetSeconds / 3600;
  const int minutes = (std::abs(local.offsetSeconds) / 60) % 60;
  return fmt::format("{} (UTC{:+03d}:{:02d})", local.zoneName, hours, minutes);
}

// Changes committed by other connections, as this one last saw them.
Result<int64_t> DataVersion(sqlite::Connection& db) {
  // SQLite leaves this number alone for commits made on the same connection. That is why
  // commitStatistics has to bring the in-memory copy up to date itself, while a changed number
  // means the copy must be read again.
  SC_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare("PRAGMA data_version"));
  SC_TRY(st.Row());
  return st.Int(0);
}

CollectorQueueStatistics QueueFigures(const QueueStats& queue) {
  return {queue.Depth, queue.Bytes, queue.Quarantined, queue.Limit};
}

// The fields of a report that are each reading's own.
void StampReport(CollectorStatistics& out, const Time& now, const LocalTime& local, bool clockSynchronized) {
  out.Date = local.date;
  out.Timezone = ZoneText(local);
  out.UpdatedAt = now.UTC();
  out.Provisional = !clockSynchronized;
}

}  // namespace

// Creates the table, then stores the start time only when none is there, so a restart keeps the
// first one. An error other than a missing row is returned rather than taken for a first start.
// The inner block ends the session before Load and Save, which are given the context and not the
// open connection.
Status Outbox::initializeStatistics(const Context& ctx) {
  {
    SC_ASSIGN_OR_RETURN(Session s, session(ctx));
    SC_TRY(s.db().Exec(
        "CREATE TABLE IF NOT EXISTS collector_statistics(day TEXT NOT NULL,source TEXT NOT NULL,data BLOB NOT "
        "NULL,PRIMARY KEY(day,source))"));
  }
  Time startedAt;
  Status loaded = Load(ctx, kStartedAtKey, startedAt);
  if (loaded) return Ok();
  if (!Is(loaded.error(), errNoRows)) return loaded;
  return Save(ctx, kStartedAtKey, now_().UTC());
}

// Runs the update inside a savepoint, so that a failed count is undone alone and the caller's
// event can still commit. The result is therefore Ok for as long as the caller's transaction is
// open, even when the update failed; the loss is recorded in statisticsLost and in the state
// table.
Status Outbox::statisticsTransaction(sqlite::Connection& db, const Update& update) {
  if (withoutStatistics_) {
    statisticsSkipped_ = true;
    return Ok();
  }
  Status result = db.Exec("SAVEPOINT collector_stats");
  if (result) {
    // Rows queued before this point belong to earlier updates of the same transaction and survive
    // a rollback of this one.
    const size_t mark = statisticsPending_.size();
    result = update(db);
    // Nothing may be written once SQLite has ended the transaction: it
    // would be committed on its own, outside the caller's transaction.
    if (!result && db.InTransaction()) {
      statisticsLost = true;
      if (db.Exec("ROLLBACK TO collector_stats"))
        dropStatistics(mark);
      else
        statisticsCopy_.valid = false;
      (void)db.Exec(
          "INSERT INTO state(key,value) VALUES('statistics_incomplete','true') ON CONFLICT(key) DO UPDATE SET "
          "value='true'");
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack, so it is released
    // after a failure as well as after a success.
    if (db.InTransaction()) (void)db.Exec("RELEASE collector_stats");
  }
  if (db.InTransaction()) return Ok();
  // The update succeeded but its transaction is gone, so the caller must not go on as if its event
  // were still pending.
  if (result) return Fail("statistics: transaction rolled back");
  return result;
}

// Reads, changes and writes back two rows per source: day '' holds the lifetime counters, the
// local date holds today's. A missing row starts from default counters. The change therefore runs
// twice, once per row, and must only add to what it is given. New values wait in
// statisticsPending_ until commitStatistics, because the transaction may still be rolled back.
Status Outbox::bumpStatistics(sqlite::Connection& db, std::string_view source, const Time& now,
                              const std::function<void(CollectorCounters&)>& change) {
  const std::string today = ToLocal(now).date;
  for (std::string_view day : {std::string_view(), std::string_view(today)}) {
    CollectorCounters counters;
    {
      SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                          db.Prepare("SELECT data FROM collector_statistics WHERE day=? AND source=?"));
      st.Bind(1, day).Bind(2, source);
      SC_ASSIGN_OR_RETURN(bool row, st.Step());
      if (row) SC_TRY(json::Decode(st.Blob(0), counters));
    }
    change(counters);
    SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                        db.Prepare("INSERT INTO collector_statistics(day,source,data) VALUES(?,?,?) ON "
                                   "CONFLICT(day,source) DO UPDATE SET data=excluded.data"));
    st.Bind(1, day).Bind(2, source).BindBlob(3, json::Encode(counters));
    SC_TRY(st.Run());
    statisticsPending_.push_back({std::string(day), std::string(source), std::move(counters)});
  }
  return Ok();
}

// Forgets the rows queued since the mark, matching what ROLLBACK TO has undone in the database.
// Earlier rows stay queued.
void Outbox::dropStatistics(size_t mark) {
  if (mark < statisticsPending_.size()) statisticsPending_.resize(mark);
}

// Moves the queued rows into the copy, to be called once their transaction has committed. Each row
// carries complete counters, not differences, so when one source was counted twice the later row
// simply replaces the earlier. With an invalid copy the rows are just discarded, since the next
// report reads the table anyway.
void Outbox::commitStatistics() {
  statisticsCopy& copy = statisticsCopy_;
  for (statisticsRow& row : statisticsPending_) {
    if (!copy.valid) break;
    const bool lifetime = row.day.empty();
    if (!lifetime && row.day != copy.day) continue;  // a day the copy does not hold
    if (row.source.empty()) {
      (lifetime ? copy.lifetime : copy.today) = std::move(row.counters);
    } else {
      generatorCopy& g = copy.generators[row.source];
      (lifetime ? g.counters.Lifetime : g.counters.Today) = std::move(row.counters);
      // The cached JSON no longer matches the counters; an empty text makes joinGenerators encode
      // it again.
      g.member.clear();
    }
  }
  statisticsPending_.clear();
}

// For queued rows that were not applied by commitStatistics: they are discarded and the copy is
// marked invalid, so the next report reads the table instead of relying on either.
void Outbox::settleStatistics() {
  if (statisticsPending_.empty()) return;
  statisticsPending_.clear();
  statisticsCopy_.valid = false;
}

Status Outbox::bumpEvent(sqlite::Connection& db, std::string_view collectorID,
                         const std::function<void(CollectorCounters&)>& change) {
  // One clock reading serves both calls, so the total and the generator's own row cannot fall on
  // different days around midnight. The empty source is the total.
  const Time now = now_();
  SC_TRY(bumpStatistics(db, "", now, change));
  if (collectorID.empty()) return Ok();
  return bumpStatistics(db, collectorID, now, change);
}

Status Outbox::skippedStatistics(const Context& ctx, std::string_view collectorID, uint64_t n) {
  return grouped(ctx, [&](sqlite::Connection& db) {
    return bumpEvent(db, collectorID, [n](CollectorCounters& c) { c.SkippedDeadlines += n; });
  });
}

Status Outbox::uploadStatistics(const Context& ctx, const std::vector<Observation>& observations, bool failed,
                                bool after) {
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  sqlite::Connection& db = s.db();
  SC_TRY(db.Exec("BEGIN"));
  const Time now = now_();
  // The attempt is counted when after is false, the failure when failed is true; one call can do
  // both. A batch counts as one retry however many of its observations were attempted before.
  if (!after) {
    bool retry = false;
    {
      SC_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare("SELECT upload_attempted FROM outbox WHERE id=?"));
      for (const auto& obs : observations) {
        st.Bind(1, obs.ID);
        SC_ASSIGN_OR_RETURN(bool row, st.Step());
        if (row && st.Int(0) == 1) retry = true;
        st.Reset();
      }
    }
    const uint64_t requestBytes = json::Encode(BatchRequest{observations}).size();
    SC_TRY(bumpStatistics(db, "", now, [&](CollectorCounters& c) {
      ++c.UploadAttempts;
      c.UploadRequestBytes += requestBytes;
      if (retry) ++c.UploadRetries;
    }));
    // Marked only after the flags were read above; the other way round, every first attempt would
    // look like a retry.
    SC_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare("UPDATE outbox SET upload_attempted=1 WHERE id=?"));
    for (const auto& obs : observations) {
      st.Bind(1, obs.ID);
      SC_TRY(st.Run());
      st.Reset();
    }
  }
  if (failed) SC_TRY(bumpStatistics(db, "", now, [](CollectorCounters& c) { ++c.UploadFailures; }));
  SC_TRY(db.Exec("COMMIT"));
  // Only after COMMIT has succeeded, so the copy never holds counters that the database does not.
  commitStatistics();
  return Ok();
}

Result<CollectorStatistics> Outbox::Statistics(const Context& ctx, bool clockSynchronized, QueueStats* queueOut) {
  return statisticsReport(ctx, now_(), clockSynchronized, queueOut, [](statisticsCopy& copy, CollectorStatistics& out) {
    for (const auto& [source, g] : copy.generators)
      out.Generators.emplace_hint(out.Generators.end(), source, g.counters);
  });
}

Result<CollectorStatistics> Outbox::Statistics(const Context& ctx, bool clockSynchronized, QueueStats* queueOut,
                                               const std::vector<std::string>& ids, std::string& generators) {
  const Time now = now_();
  const LocalTime local = ToLocal(now);
  // Answers from the kept report without using the connection. Date, zone, update time and the
  // provisional mark are stamped afresh, as they belong to this reading.
  if (auto kept = standingReport(local.date, ids)) {
    CollectorStatistics out = kept->report;
    StampReport(out, now, local, clockSynchronized);
    if (queueOut) *queueOut = kept->queue;
    generators = kept->generators;
    return out;
  }

  int64_t changes = -1, dataVersion = 0;
  QueueStats queue;
  auto report = statisticsReport(ctx, now, clockSynchronized, &queue, [&](statisticsCopy& copy, CollectorStatistics&) {
    // Taken while statisticsReport still holds its session, so the change count belongs to exactly
    // the figures in the report.
    changes = db_->TotalChanges();
    dataVersion = copy.dataVersion;
    generators.clear();
    joinGenerators(copy, ids, generators);
  });
  if (!report) return report;
  if (queueOut) *queueOut = queue;

  std::shared_ptr<const keptReport> kept;
  {
    std::lock_guard lock(mu_);
    kept = keptReport_;
    keptRenewals_ = 0;
  }
  // Kept anew only when it has changed: the ids and the generators run to
  // a megabyte with a thousand generators.
  if (!kept || kept->changes != changes || kept->dataVersion != dataVersion || kept->report.Date != report->Date ||
      kept->report.Incomplete != report->Incomplete || *kept->ids != ids) {
    keepReport(std::make_shared<keptReport>(keptReport{changes, dataVersion, *report, queue,
                                                       std::make_shared<std::vector<std::string>>(ids), generators}));
  }
  return report;
}

// Gives the kept report only while busy_ is set and its change count equals holderChanges_;
// otherwise the caller takes the connection. The date and ids can be compared outside the lock
// because a kept report is const and the shared pointer keeps it alive.
std::shared_ptr<const Outbox::keptReport> Outbox::standingReport(std::string_view date,
                                                                  const std::vector<std::string>& ids) {
  // A lost update is written through by the next report, which needs the
  // connection.
  if (statisticsLost) return nullptr;
  std::shared_ptr<const keptReport> kept;
  {
    std::lock_guard lock(mu_);
    if (!busy_ || !keptReport_ || keptReport_->changes < 0 || keptReport_->changes != holderChanges_) return nullptr;
    kept = keptReport_;
    keptRenewals_ = 0;
  }
  if (kept->report.Date != date || *kept->ids != ids) return nullptr;
  return kept;
}

void Outbox::keepReport(std::shared_ptr<const keptReport> fresh) {
  std::lock_guard lock(mu_);
  // A report built from fewer changes may arrive late and must not replace a newer one.
  if (keptReport_ && keptReport_->changes > fresh->changes) return;
  keptReport_ = std::move(fresh);
}

// Rebuilds the kept report from the in-memory copy for a new change count, reading no statistics
// rows. It uses db_ and statisticsCopy_ without opening a session. Each renewal raises
// keptRenewals_, which readers set back to 0, so a report nobody asks for is dropped once the
// limit is passed.
void Outbox::renewKeptReport(int64_t changes, const QueueStats* queue) {
  std::shared_ptr<const keptReport> kept;
  {
    std::lock_guard lock(mu_);
    if (!keptReport_ || keptReport_->changes == changes) return;
    if (++keptRenewals_ > kKeptReportRenewals) {
      keptReport_.reset();  // no longer read
      return;
    }
    kept = keptReport_;
  }
  const statisticsCopy& copy = statisticsCopy_;
  bool renewable = queue && changes >= 0 && !statisticsLost && copy.valid && copy.day == kept->report.Date;
  if (renewable) {
    auto version = DataVersion(*db_);
    renewable = version && *version == copy.dataVersion;
  }
  if (!renewable) {
    std::lock_guard lock(mu_);
    // Another report may have been kept while the lock was released; only the one examined here is
    // dropped.
    if (keptReport_ == kept) keptReport_.reset();
    return;
  }
  auto fresh = std::make_shared<keptReport>();
  fresh->changes = changes;
  fresh->dataVersion = copy.dataVersion;
  // Start time, date and the incomplete mark carry over; queue, today and lifetime are replaced
  // below.
  fresh->report = kept->report;
  fresh->report.Queue = QueueFigures(*queue);
  fresh->report.Today = copy.today;
  fresh->report.Lifetime = copy.lifetime;
  fresh->queue = *queue;
  fresh->ids = kept->ids;
  fresh->generators.reserve(kept->generators.size() + 256);
  joinGenerators(statisticsCopy_, *fresh->ids, fresh->generators);
  keepReport(std::move(fresh));
}

// Appends a JSON object with the counters of the listed generators. The ids must be sorted: with
// generators a, b, c and ids a, c the walk skips b, while ids c, a would lose a. An id without
// counters is left out, and a repeated id appears once because the walk has moved past it.
void Outbox::joinGenerators(statisticsCopy& copy, const std::vector<std::string>& ids, std::string& out) {
  // Both in byte order: one walk pairs the ids with the copy's generators.
  out.push_back('{');
  const size_t start = out.size();
  auto it = copy.generators.begin();
  const auto end = copy.generators.end();
  for (const std::string& id : ids) {
    while (it != end && it->first < id) ++it;
    if (it == end) break;
    if (it->first != id) continue;
    generatorCopy& g = it->second;
    if (g.member.empty()) json::EncodeMemberTo(g.member, it->first, g.counters);
    if (out.size() > start) out.push_back(',');
    out.append(g.member);
    ++it;
  }
  out.push_back('}');
}

Result<CollectorStatistics> Outbox::statisticsReport(
    const Context& ctx, const Time& now, bool clockSynchronized, QueueStats* queueOut,
    const std::function<void(statisticsCopy&, CollectorStatistics&)>& generators) {
  const LocalTime local = ToLocal(now);
  CollectorStatistics out;
  StampReport(out, now, local, clockSynchronized);

  bool incomplete = false;
  if (statisticsLost) {
    // The mark written by statisticsTransaction may itself have failed or been rolled back, so it
    // is saved again here. Until that works, the report is marked incomplete from memory.
    if (Save(ctx, kIncompleteKey, true))
      statisticsLost = false;
    else
      incomplete = true;
  }

  // One turn of the connection for the whole report.
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  sqlite::Connection& db = s.db();
  SC_ASSIGN_OR_RETURN(QueueStats queue, stats(db));
  out.Queue = QueueFigures(queue);
  if (queueOut) *queueOut = queue;
  {
    SC_ASSIGN_OR_RETURN(std::string raw, loadState(db, kStartedAtKey));
    SC_TRY(json::Decode(raw, out.StartedAt));
  }
  bool storedIncomplete = false;
  if (auto raw = loadState(db, kIncompleteKey)) {
    SC_TRY(json::Decode(*raw, storedIncomplete));
  } else if (!Is(raw.error(), errNoRows)) {
    return Fail(raw.error());
  }
  out.Incomplete = incomplete || storedIncomplete;

  // Read before the rows: if another connection commits in between, the next report sees a new
  // version and reloads.
  SC_ASSIGN_OR_RETURN(const int64_t dataVersion, DataVersion(db));
  statisticsCopy& copy = statisticsCopy_;
  if (!copy.valid || copy.dataVersion != dataVersion || copy.day != local.date) {
    // The old copy goes first and valid is set only after the last row, so an error halfway cannot
    // leave a partial copy in use.
    copy = statisticsCopy{};
    SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                        db.Prepare("SELECT day,source,data FROM collector_statistics WHERE day='' OR day=?"));
    st.Bind(1, local.date);
    statisticsCopy read;
    for (;;) {
      SC_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      CollectorCounters counters;
      SC_TRY(json::Decode(st.Blob(2), counters));
      const bool lifetime = st.Text(0).empty();
      const std::string source = st.Text(1);
      if (source.empty()) {
        (lifetime ? read.lifetime : read.today) = std::move(counters);
      } else {
        GeneratorStatistics& g = read.generators[source].counters;
        (lifetime ? g.Lifetime : g.Today) = std::move(counters);
      }
    }
    read.valid = true;
    read.dataVersion = dataVersion;
    read.day = local.date;
    copy = std::move(read);
  }
  out.Today = copy.today;
  out.Lifetime = copy.lifetime;
  generators(copy, out);
  return out;
}

}  // namespace sc
