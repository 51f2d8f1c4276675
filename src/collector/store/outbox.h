// The outbox: the collector's only durable store, one SQLite database file
// ("collector.sqlite") in the data directory.
//
// It keeps every observation from acquisition until the central server has
// acknowledged it, retains (quarantines) records the server refused until
// they are re-offered or released, holds the key/value `state` table for the
// collector's own records and the collector statistics, and enforces a
// storage ceiling: near the ceiling collection pauses instead of filling the
// disk.
//
// Concurrency: the store has one database connection for its whole life.
// Every operation takes the connection for its duration; concurrent callers
// queue for it, each waiting no longer than its context allows. All
// operations are safe to call from any thread. A context that ends while its
// operation runs interrupts the running statement; the operation then fails
// with the context's error and its transaction is rolled back.
//
// Group commit: `Put` and `skippedStatistics` are queued instead, and the
// queued operations are committed together in one transaction, each under a
// savepoint of its own, so that one synced commit serves every acquisition
// that arrived while the previous commit was running. Their contract:
//   - each caller gets its own result; a refused or failing operation is
//     rolled back to its savepoint and leaves the others of its group intact;
//   - when the group cannot be committed because the store is full, or
//     because SQLite rolled the whole transaction back (it does so when
//     "database or disk is full" meets a statement without a statement
//     journal), every operation that did not fail on its own is run again
//     in a transaction of its own: each record that fits is stored, and only
//     the ones that do not fit are refused with `errStorageLimit`;
//   - any other failed commit fails every operation of the group;
//   - a statistics write never costs the record it counts: when it takes
//     the transaction down, the operation is run once more without its
//     statistics, and the loss is recorded in `statisticsLost`;
//   - the call returns only once the commit holding its changes is durable;
//   - a context that ends while the operation is still queued fails it with
//     the context's error, and nothing of it is stored; once an operation
//     has been taken into a group it is no longer interrupted (interrupting
//     a statement would roll back the whole group) and the caller waits for
//     the group's outcome.
//
// Command ledger: `control_attempts` holds one row per command identifier
// (the permit's signing bytes and its receipt), `control_deliveries` one
// row per delivery received from the control bridge with a flag saying
// whether its receipt has been reported. A command identifier is claimed
// once; a receipt moves from provisional to completed and never changes
// again; a delivery whose outcome was never recorded is settled as unknown
// five seconds after its lease has run out (a lease believed to run no
// longer than its permit); and every delivery's receipt is reported until
// the bridge has recorded it, each row on its own, so that no row holds
// back the others. Each ledger operation is a
// transaction of its own, durable when it returns; none holds the
// connection while the bridge is called.
//
// Admission: `CanAcquire` runs before every acquisition and must not queue
// behind a commit that is waiting for the disk. Whoever holds the connection
// re-reads the admission figures before handing it on, whenever the
// database changed, and `CanAcquire` answers from them; it reads the
// database itself only when they are unknown (after a failed read).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "bridge/dispatch.h"
#include "collector/store/errors.h"
#include "protocol/batch.h"
#include "protocol/commands.h"
#include "protocol/statistics.h"
#include "protocol/telemetry.h"

namespace sc {

namespace sqlite {
class Connection;
}

// Queue figures, read in constant time from the usage row.
struct QueueStats {
  int64_t Depth = 0;          // all rows, retained included
  int64_t Bytes = 0;          // payload bytes
  std::optional<Time> Oldest;  // acquired_at of the lowest sequence, retained included
  int64_t Limit = 0;          // the storage ceiling
  int64_t Quarantined = 0;
  std::string QuarantineError;  // refusal text of the newest retained row

  friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

class Outbox {
 public:
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  // Closes the database if `Close` was not called.
  ~Outbox();

  // Closes the database; later operations fail.
  Status Close();

  // Stores one observation with its acquisition statistics. Storing an id
  // that is already present succeeds without any change. Fails with
  // `errStorageLimit` when the payload budget (seven eighths of the ceiling)
  // would be exceeded or SQLite reports the database or disk full.
  Status Put(const Context& ctx, const Observation& observation);
  // The same with the observation's encoding (`json::Encode(observation)`)
  // already at hand.
  Status Put(const Context& ctx, const Observation& observation, std::string_view payload);

  // Up to `n` (0 or above 500: 500) eligible observations in ascending
  // sequence order: at most ⌈n/2⌉ are the newest record of the most recently
  // updated collectors, the rest the oldest eligible records. Each record's
  // `AcquisitionSequence` is its row's sequence.
  Result<std::vector<Observation>> Pending(const Context& ctx, int n);

  // Deletes the sent observations once the response acknowledges exactly
  // them (each id once, status "accepted" or "duplicate", ingestion
  // sequence above 0); otherwise fails with "incomplete batch
  // acknowledgement" or "invalid batch acknowledgement" and deletes nothing.
  Status Acknowledge(const Context& ctx, const std::vector<Observation>& sent, const BatchResponse& response);

  // Retained observations with a sequence above `cursor`, ascending; at
  // most `n` (0 or above 20: 20).
  Result<std::vector<Observation>> RejectedAfter(const Context& ctx, int64_t cursor, int n);

  // Retains the observations with the server's refusal text; they are no
  // longer offered by `Pending`.
  Status Quarantine(const Context& ctx, const std::vector<Observation>& observations, std::string_view text);

  // Releases the 500 oldest retained records to the ordinary queue.
  Status RetryQuarantine(const Context& ctx);

  Result<QueueStats> Stats(const Context& ctx);

  // No error when a new acquisition may be stored; `errStorageLimit`
  // (possibly joined with the disk probe's cause) when the ceiling is near,
  // or a database error.
  Status CanAcquire(const Context& ctx);

  // State records: the JSON encoding of `value` under `key`.
  template <class T>
  Status Save(const Context& ctx, std::string_view key, const T& value) {
    return saveState(ctx, key, json::Encode(value));
  }

  // Decodes the record under `key` into `dest`; `errNoRows` when the key is
  // absent. `dest` is changed only on success.
  template <class T>
  Status Load(const Context& ctx, std::string_view key, T& dest) {
    SC_ASSIGN_OR_RETURN(std::string raw, loadState(ctx, key));
    T value{};
    SC_TRY(json::Decode(raw, value));
    dest = std::move(value);
    return Ok();
  }

  // Adds `n` skipped polling deadlines to the site-wide and the collector's
  // counters, committed as one operation of a group (like `Put`). On
  // failure the caller sets `statisticsLost`.
  Status skippedStatistics(const Context& ctx, std::string_view collectorID, uint64_t n);

  // Upload bookkeeping in a transaction of its own: before a request
  // (`after` false) counts an attempt, its request bytes and whether it is a
  // retry, and marks the records as attempted; `failed` counts a failure.
  // On failure the caller sets `statisticsLost`.
  Status uploadStatistics(const Context& ctx, const std::vector<Observation>& observations, bool failed,
                          bool after);

  // The statistics report for now's local day. `clockSynchronized` false
  // makes it provisional. `queue`, when given, receives the queue figures
  // the report was made with (those of `Stats`).
  Result<CollectorStatistics> Statistics(const Context& ctx, bool clockSynchronized, QueueStats* queue = nullptr);
  // The same report with the generators of `ids` (in byte order, once
  // each) only, given as the canonical encoding of its "generators" object
  // in `generators`; `Generators` of the report stays empty. Each
  // generator's encoding is made once after each change of its counters.
  // While another operation holds the connection, it answers from the
  // report kept at the last call, brought up to date by every change since
  // (see `keptReport`), instead of waiting.
  Result<CollectorStatistics> Statistics(const Context& ctx, bool clockSynchronized, QueueStats* queue,
                                         const std::vector<std::string>& ids, std::string& generators);
  // Changes of the database after which that report is no longer kept
  // unless read again: a few seconds of commits at a full site, so that a
  // page reading every second keeps it, and no more work once it is closed.
  static constexpr int kKeptReportRenewals = 256;

  // ---- command ledger ----

  // Claims the permit's command identifier with `receipt`, storing the
  // permit's signing bytes beside it; true exactly when this call added
  // the row (false: the identifier was claimed before).
  Result<bool> ClaimCommand(const Context& ctx, const CommandPermit& permit, const sc::CommandReceipt& receipt);

  // The receipt stored for command `id`; nullopt when there is none. A
  // stored receipt that does not decode is its decoding error.
  Result<std::optional<sc::CommandReceipt>> CommandReceipt(const Context& ctx, std::string_view id);

  // The signing bytes of the permit that claimed `id` (`errNoRows` when
  // none did).
  Result<std::string> CommandPermitText(const Context& ctx, std::string_view id);

  // Completes the claimed row of the receipt's command. Refuses "completed
  // command receipt required" (not a valid outcome, no completion time, or
  // completed before attempted), `errNoRows` when the command was never
  // claimed, "invalid saved command receipt", and "completed command
  // receipt is immutable" for a different receipt over a completed one
  // (the same one again succeeds without writing).
  Status SaveCommandReceipt(const Context& ctx, const sc::CommandReceipt& receipt);

  // Records a delivery received from the bridge; true exactly when this
  // call added it (false: the bridge repeated a delivery already saved,
  // which is never executed again).
  Result<bool> SaveIssuedDelivery(const Context& ctx, const bridge::AgentDelivery& delivery);

  // True when the ledger holds command `id`: a delivery of it was saved or
  // it was claimed. Its receipt is then the one the ledger reports.
  Result<bool> HoldsCommand(const Context& ctx, std::string_view id);

  // Reports to the bridge, through `report`, the receipts of up to 32
  // unreported deliveries of command source `sourceID`, in ascending order
  // of command identifier, and marks each one reported once `report`
  // succeeded. A delivery without a completed receipt is skipped until five
  // seconds after its lease expired (`AgentDelivery::LeaseEnd`: no later
  // than its permit), then settled as claimed with an unknown outcome,
  // attempted when the lease was issued but never later than the
  // settlement. Rows are looked at in pages of 32 until 32 were reported or
  // none is left, so skipped rows never hide the ones after them. A row
  // that can never be reported (its delivery or its stored receipt does not
  // decode) is skipped as well and left in place. A failure of the store or
  // of `report` ends the call ("command receipt reporter unavailable"
  // without `report`).
  using ReceiptReporter = std::function<Status(const Context&, const bridge::DispatchReceipt&)>;
  Status ReportControlReceipts(const Context& ctx, std::string_view sourceID, const ReceiptReporter& report);

  // `errStorageLimit` when `err` carries SQLite's "full" result code (and
  // then sets `full`); otherwise `err` unchanged.
  Error storageError(Error err);

  // Operations waiting to be taken into a group commit; lets a caller (a
  // test) wait until concurrent stores have queued.
  size_t QueuedOperations();

  int64_t limit() const { return limit_; }
  const std::string& path() const { return path_; }

  // SQLite has reported the database or disk full; admission checks probe
  // the disk until a probe or an acknowledgement succeeds.
  std::atomic<bool> full{false};
  // A statistics update was lost since the loss was last written through to
  // "statistics_incomplete".
  std::atomic<bool> statisticsLost{false};

 private:
  friend Result<std::unique_ptr<Outbox>> OpenOutbox(const std::string&, int64_t, TimeSource);
  class Session;
  using Update = std::function<Status(sqlite::Connection&)>;
  // One operation waiting to be committed with others; lives on its
  // caller's stack until `done`.
  struct Queued {
    const Update& run;
    Status result = Ok();
    bool taken = false;  // guarded by mu_: part of a running group
    bool done = false;   // guarded by mu_: `result` is final
    std::condition_variable wake;
  };

  Outbox(std::unique_ptr<sqlite::Connection> db, int64_t limit, std::string path, TimeSource now);

  // Takes the connection for one operation under `ctx`.
  Result<Session> session(const Context& ctx);
  void release();
  // Wakes one caller waiting for the connection and the oldest queued
  // operation, whose caller then leads the next group. Called with mu_ held.
  void wakeNext();

  // Runs `update` in the next group commit (see the class comment).
  Status grouped(const Context& ctx, const Update& update);
  // Runs `group` in one transaction; the caller holds the connection.
  void commitGroup(const std::vector<Queued*>& group);
  // Runs `update` in a transaction of its own and commits it. When SQLite
  // rolls the transaction back by itself, runs it once more with the
  // statistics left out. The error is the last attempt's, unmapped; the
  // caller holds the connection.
  Status transaction(const Update& update);

  Status saveState(const Context& ctx, std::string_view key, const std::string& value);
  Result<std::string> loadState(const Context& ctx, std::string_view key);
  Result<std::string> loadState(sqlite::Connection& db, std::string_view key);
  Result<QueueStats> stats(sqlite::Connection& db);
  Status probeDisk(int64_t reserve);
  // The payload and page figures of the admission check, read from the
  // database; the caller holds the connection.
  Status admissionFigures(sqlite::Connection& db, QueueStats* queue = nullptr);
  // Re-reads the admission figures when the database has changed since they
  // were last read, and brings the kept report up to date with them; the
  // caller holds the connection.
  void refreshAdmission();

  Status initializeStatistics(const Context& ctx);
  // Runs `update` under a savepoint of the caller's transaction; a failed
  // update is undone and recorded as a loss. Gives an error only when SQLite
  // has rolled the caller's whole transaction back.
  Status statisticsTransaction(sqlite::Connection& db, const Update& update);
  // The delivery counters of the acknowledged records that were deleted.
  Status deliveryStatistics(sqlite::Connection& db, const std::vector<const Observation*>& delivered);
  Status bumpStatistics(sqlite::Connection& db, std::string_view source, const Time& now,
                        const std::function<void(CollectorCounters&)>& change);
  // Site-wide first, then (when not empty) the collector's rows.
  Status bumpEvent(sqlite::Connection& db, std::string_view collectorID,
                   const std::function<void(CollectorCounters&)>& change);

  // The counter rows of the statistics report (lifetime and one local day)
  // as committed, kept beside the database so that a report reads neither
  // nor decodes every row. Rows written in the open transaction wait in
  // `statisticsPending_` and reach the copy only when their transaction
  // commits; rows undone by a rollback to a savepoint are dropped from it.
  // Whatever cannot be accounted for (a row left pending when the
  // connection is handed on, a change by another connection, seen through
  // "PRAGMA data_version") makes the next report read the rows again.
  // Used only by the holder of the connection.
  struct statisticsRow {
    std::string day;  // "" for lifetime
    std::string source;
    CollectorCounters counters;
  };
  // Each generator's counters carry their encoding as a member of the
  // report's "generators" (`"id":{...}`), made by the first report that
  // needs it and cleared by every change of the counters.
  struct generatorCopy {
    GeneratorStatistics counters;
    std::string member;
  };
  struct statisticsCopy {
    bool valid = false;
    int64_t dataVersion = 0;
    std::string day;
    CollectorCounters today, lifetime;
    std::map<std::string, generatorCopy> generators;
  };
  // The statistics report for `now`, the copy brought up to date;
  // `generators` adds the report's generators from the copy, still in the
  // connection's turn.
  Result<CollectorStatistics> statisticsReport(
      const Context& ctx, const Time& now, bool clockSynchronized, QueueStats* queue,
      const std::function<void(statisticsCopy&, CollectorStatistics&)>& generators);
  // The rows written since `mark` were rolled back.
  void dropStatistics(size_t mark);
  // The open transaction committed: its rows join the copy.
  void commitStatistics();
  // The connection is handed on: rows still pending are unaccounted for.
  void settleStatistics();
  std::vector<statisticsRow> statisticsPending_;
  statisticsCopy statisticsCopy_;

  // The last report of generators by id (what the status page reads every
  // second), kept so that a reader who finds the connection taken (a commit
  // waiting for the disk) need not wait. It stands for the committed state
  // as long as nothing was written between its making and the taking of the
  // connection by its present holder, that is while `changes` equals
  // `holderChanges_`; the holder's own writes are not committed before it
  // hands the connection on. Each holder that changed the database makes it
  // anew from the statistics copy and the admission figures before handing
  // the connection on, as long as the report is being read; it is dropped
  // when that cannot be done (the copy unknown, another connection's change,
  // a lost update to write through), and the next reader waits for the
  // connection.
  struct keptReport {
    int64_t changes = -1;        // total changes of the connection when made
    int64_t dataVersion = 0;     // changes by other connections, as then seen
    CollectorStatistics report;  // the time fields are each read's own
    QueueStats queue;
    std::shared_ptr<const std::vector<std::string>> ids;
    std::string generators;
  };
  // The kept report answering for the local `date` and `ids`, if the
  // connection is taken and the report still stands.
  std::shared_ptr<const keptReport> standingReport(std::string_view date, const std::vector<std::string>& ids);
  // Keeps `fresh` unless a report of later changes is kept already.
  void keepReport(std::shared_ptr<const keptReport> fresh);
  // Makes the kept report anew for the database as of `changes`, with the
  // queue figures just read (null when they could not be); the caller
  // holds the connection.
  void renewKeptReport(int64_t changes, const QueueStats* queue);
  // Appends the "generators" object of `ids` from the copy to `out`.
  static void joinGenerators(statisticsCopy& copy, const std::vector<std::string>& ids, std::string& out);

  std::unique_ptr<sqlite::Connection> db_;
  const int64_t limit_;
  const std::string path_;
  const TimeSource now_;

  // Set by `transaction` for its second attempt: statistics are left out
  // and `statisticsSkipped_` says that some were. Used only by the holder
  // of the connection.
  bool withoutStatistics_ = false;
  bool statisticsSkipped_ = false;

  std::mutex mu_;
  std::condition_variable idle_;
  bool busy_ = false;  // guarded by mu_
  // The connection's total changes when its present or last holder took it.
  int64_t holderChanges_ = -1;  // guarded by mu_
  std::shared_ptr<const keptReport> keptReport_;  // guarded by mu_
  int keptRenewals_ = 0;  // guarded by mu_: since the kept report was last read
  std::deque<Queued*> queue_;  // guarded by mu_: operations not yet taken
  // The outcome of `admissionFigures` as of `admissionChanges_` total
  // changes of the connection; empty when unknown (then `CanAcquire` reads
  // the figures itself). Guarded by mu_.
  std::optional<Status> admission_;
  int64_t admissionChanges_ = -1;
};

// Opens (creating when needed) "collector.sqlite" in `dataDir`, brings its
// schema up to date and initialises the statistics. A limit of 0 or less
// means 10 GiB. `now` (default: the system clock) dates the statistics.
Result<std::unique_ptr<Outbox>> OpenOutbox(const std::string& dataDir, int64_t storageLimit, TimeSource now = {});

}  // namespace sc

namespace sc::json {

template <>
struct Fields<QueueStats> {
  static constexpr auto list = std::make_tuple(
      Field("depth", &QueueStats::Depth), Field("bytes", &QueueStats::Bytes),
      Field("oldest", &QueueStats::Oldest, kOmitEmpty), Field("limit", &QueueStats::Limit),
      Field("quarantined", &QueueStats::Quarantined),
      Field("quarantine_error", &QueueStats::QuarantineError, kOmitEmpty));
};

}  // namespace sc::json
