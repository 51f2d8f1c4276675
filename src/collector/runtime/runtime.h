// The collector's central object.
//
// `Runtime` owns the pairing identity, the current site configuration, the
// per-assignment scheduling state, the latest observation of every
// assignment and the table of component faults, and holds the local store,
// the register reader and the acquisition clock. `NewRuntime` builds it and
// restores its saved state; `Run` starts every task of the collector and
// returns only when all of them have stopped.
//
// Collection: the collection loop (`runCollection`) wakes every 10 ms, and
// whenever a batch ends, and starts one batch task per controller endpoint
// that has due assignments and is free (its busy marker in `channels` is
// empty). A batch reads its assignments one after another, each
// acquisition (`record`) under a 5 s limit, and stores every outcome as an
// observation. A new assignment is read at once; after that first read it
// keeps to a grid of its own (`NextSlotAfter`), which spreads the site's
// reads over the interval, skipping slots that have passed and backing off
// after failed or incomplete acquisitions.
//
// Locks, outermost first: `acquisitionGate` (held shared by every
// acquisition, exclusively by a change of the assignment list), then `mu`.
// `mu` guards `identity`, `configuration`, `channels`, `devices`,
// `lastError`, `pendingPolling`, the per-assignment maps and `faults`, and
// is never held across a controller read or a store operation, with one
// exception: the identity save of `authError` (at most 5 s). The time
// sources and the waiter are set before `Run` and not changed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "collector/clock/clock.h"
#include "collector/runtime/identity.h"
#include "collector/store/outbox.h"
#include "collector/transport/register_reader.h"
#include "protocol/telemetry.h"

namespace sc {

// "pairing is unauthorized; renew the enrollment code": acquisitions are
// refused while the server rejects the pairing.
extern const Error errPairingUnauthorized;

// Waits `d` or until `ctx` ends; true when the whole time passed
// (`SleepFor` in normal operation).
using PeriodicWaiter = std::function<bool(const Context& ctx, Duration d)>;

// One run of a periodic operation.
using PeriodicOperation = std::function<Status(const Context& ctx)>;

// The first slot after `t` of the polling grid of assignment `collectorID`
// with `interval` (above zero): the slots are `interval` apart, at a phase
// derived from the identifier alone, so an assignment keeps its slots
// across restarts and the assignments of a site fall evenly over the
// interval.
Time NextSlotAfter(const Time& t, std::string_view collectorID, Duration interval);

class Runtime {
 public:
  // Base intervals of the periodic tasks and the cap of their back-off.
  static constexpr Duration kConfigurationInterval = std::chrono::seconds(15);
  static constexpr Duration kRetainedUploadsInterval = std::chrono::seconds(60);
  static constexpr Duration kHeartbeatInterval = std::chrono::seconds(30);
  static constexpr Duration kDiagnosticsInterval = std::chrono::seconds(5);
  static constexpr Duration kMaxPeriodicWait = std::chrono::seconds(60);

  // Collection limits.
  static constexpr Duration kCollectionTick = std::chrono::milliseconds(10);
  static constexpr Duration kAcquisitionLimit = std::chrono::seconds(5);
  static constexpr Duration kStoreLimit = std::chrono::seconds(5);
  static constexpr Duration kSkippedStatisticsLimit = std::chrono::seconds(1);
  static constexpr Duration kMinPollInterval = std::chrono::seconds(1);
  static constexpr Duration kFirstRetryDelay = std::chrono::seconds(1);
  static constexpr Duration kMaxRetryDelay = std::chrono::seconds(30);
  static constexpr size_t kTimingHistory = 61;

  // The time limit of the identity save in `authError`.
  static constexpr Duration kIdentitySaveLimit = std::chrono::seconds(5);

  // A runtime on `outbox` with a new `ModbusReader`, a new (untrusted)
  // acquisition clock and empty state; `NewRuntime` also restores the saved
  // state.
  Runtime(sc::Outbox& outbox, std::string version);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs every task of the collector until `ctx` ends, returns after all of
  // them have returned, then closes the reader's pooled connections.
  void Run(const Context& ctx);

  // Copies taken under `mu`. The configuration's assignment list is a copy
  // too; callers must not rely on it staying current.
  sc::Identity Identity();
  sc::Configuration Configuration();

  // Makes `configuration` the one in use, under `mu`. The caller has saved
  // it and holds `acquisitionGate` exclusively when the assignment list
  // changes.
  void setConfiguration(sc::Configuration configuration);

  // The periodic operations run by `Run`.
  Status Refresh(const Context& ctx);
  Status RetryRejected(const Context& ctx);
  Status Heartbeat(const Context& ctx);
  Status Diagnostics(const Context& ctx);

  // Records the outcome of one run of component `name` (no error: success)
  // and rebuilds `lastError`.
  void componentError(std::string_view name, const Error& err);

  // `err`, unless it is (or wraps) an HTTP 401 that carried the current
  // pairing's token: then the pairing is marked unauthorized and saved
  // first, and a failed save is joined to `err`. Every server error passes
  // through here.
  Error authError(Error err);

  // A periodic task: runs `op` at once, records each outcome under `name`,
  // and waits `interval` after a success and twice the previous wait (at
  // most 60 s) after a failure, until `ctx` ends. Runs never overlap.
  void runPeriodic(const Context& ctx, std::string_view name, Duration interval, const PeriodicOperation& op);

  // The collection loop: returns when `ctx` ends, after every batch it
  // started has finished.
  void runCollection(const Context& ctx);

  // One scheduling pass: starts a batch task per free endpoint with due
  // assignments, each counted in `group`. Has no failure of its own.
  Status dispatch(const Context& ctx, WaitGroup& group);

  // One acquisition with storage. Fails only when the pairing is
  // unauthorized, the store refuses new acquisitions, or storing fails;
  // then nothing is stored.
  Status record(const Context& ctx, const Assignment& assignment);

  // The busy marker of the settings' endpoint, made on first use. Whoever
  // puts the signal in takes it out when done.
  Signal& channel(const Settings& settings);

  // Polling measurements of every assignment of the current configuration.
  std::map<std::string, CollectionPerformance> collectionPerformance();

  // Reads every due assignment once and waits for the results; the first
  // error of any endpoint, or none. Keeps no back-off, skipped-slot or fault
  // bookkeeping.
  Status PollOnce(const Context& ctx);

  sc::Outbox& Outbox;
  std::shared_ptr<RegisterReader> Reader;
  std::unique_ptr<sc::Clock> Clock;
  std::string Version;
  std::string Platform = "windows";

  std::mutex mu;
  sc::Identity identity;
  sc::Configuration configuration;
  std::map<std::string, Signal> channels;      // by endpoint key; entries are never removed
  std::map<std::string, Observation> devices;  // by CollectorID
  std::string lastError;
  pollingReceipt pendingPolling;
  std::shared_mutex acquisitionGate;
  std::map<std::string, Time> nextDue;                            // absent: due now
  std::map<std::string, Duration> readBackoff;                    // absent after a success
  std::map<std::string, uint64_t> missed;                         // skipped polling slots
  std::map<std::string, std::vector<AcquisitionTiming>> timings;  // newest first
  Signal uploadReady;                         // wakes the upload loop after a record was stored
  Signal batchEnded;                          // wakes the collection loop before its tick
  std::map<std::string, std::string> faults;  // by component name
  // Replaces the wall clock in `PollOnce`; empty in normal operation.
  TimeSource scheduleNow;

  // The wall clock of the scheduler; empty means the system clock.
  TimeSource timeNow;
  // Called by the collection loop as each acquisition starts, with its due
  // time and its start time (equal for an assignment without a due time);
  // empty in normal operation. Called from batch tasks without any lock
  // held; set before `Run`.
  std::function<void(const Time& due, const Time& start)> acquisitionStarted;
  // How periodic tasks wait; empty means `SleepFor`.
  PeriodicWaiter periodicWait;

 private:
  Time now() const;
  Signal& channelLocked(const std::string& key);  // mu held
  // The due, non-archived assignments grouped by endpoint key, in
  // configuration order within each group; mu held.
  std::map<std::string, std::vector<Assignment>> dueGroupsLocked(const Time& now);
  void runBatch(const Context& ctx, const std::vector<Assignment>& batch);
  void acquire(const Context& ctx, const Assignment& assignment);

  // Loops of later work; each returns when its context ends.
  void runUploads(const Context& ctx);
  void runControls(const Context& ctx);
  void runUpdates(const Context& ctx);
};

// Builds a runtime on `outbox` and restores the pairing, the configuration
// and the pending polling receipt; makes and saves an installation
// identifier when there is none. Missing keys are not errors.
Result<std::unique_ptr<Runtime>> NewRuntime(sc::Outbox& outbox, std::string version);

}  // namespace sc
