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
// Configuration: `Refresh` (every 15 s, and after enrollment and polling
// changes) fetches the site configuration through the central client,
// checks it, saves it, and swaps it in; only a changed assignment list takes
// `acquisitionGate` exclusively, and assignments whose revision changed or
// that were removed lose their scheduling state, so a changed assignment is
// read at once again. Every fetch also checks the acquisition clock against
// the server's time (`Clock.Sync`).
//
// Uploads: the upload task (`runUploads`) wakes on `uploadReady` (sent
// after each stored record) or every second, waits 100 ms more so that a
// burst travels together, and runs `Upload`: the next batch of at most 100
// eligible records goes to the server and is deleted once every record is
// acknowledged. After a full batch, with more records waiting, the next
// cycle follows at once: a backlog drains at the speed of the cycles. A
// batch refused for its content (400, 403, 409) is split until the refused
// record is alone; it is retained with the server's text and the others
// are delivered (`isolateUpload`). Failed cycles back
// off 1 s doubling to 60 s. `RetryRejected` (every 60 s) re-offers retained
// records: one probe, then batches of 20 while the server accepts them.
//
// Reporting: `Heartbeat` (every 30 s) sends health, queue, applied
// revisions and, when the server supports them, statistics; `Diagnostics`
// (every 5 s) carries out the server's one-off reads, each stored before it
// is answered; `StatusSnapshot` gathers what the setup page shows.
//
// Equipment control (`runControls`, controls.cpp): one control task per
// local command identity, each with its own bridge client, acquisition
// clock and command connections, running `controlCycle` every 1 to 5 s.
// A cycle holds its endpoint's busy marker and `acquisitionGate` shared
// from its endpoint check to its end, across bridge requests and the
// write; these are the other places a lock is held across I/O.
//
// Locks, outermost first: `pollingMu` (polling-speed saves, whose own
// refresh runs inside), `refreshMu` (refreshes), `acquisitionGate` (held
// shared by every acquisition, exclusively by a change of the assignment
// list), then `mu`. The first three, and `uploadMu`, are the locks of
// base/locks.h: every wait for them takes the waiter's context and ends
// with it, so a caller with a deadline (a route of the setup page) never
// waits for them longer than its deadline allows, and a task stops
// waiting as soon as it is asked to stop.
//
// `acquisitionGate` prefers its writer, on every platform alike. Once a
// change of the assignment list waits for it, no new shared hold begins
// (a thread that holds the gate already is still let in), so the change
// waits only for the holds in progress when it arrived, however closely
// acquisitions follow one another: at most one acquisition (5 s, its
// store write 5 s and its skipped-slot record 1 s), one diagnostic read
// (1.5 s per register read) or the rest of one control cycle (bridge
// requests of 5 s each, and a write that ends by its permit's expiry).
// Readers that arrive meanwhile wait for the change itself: the
// configuration save (5 s), the swap under `mu` and the closing of the
// reader's pooled connections.
//
// Busy markers and the gate: whoever waits for both takes the endpoint's
// busy marker first and the gate second. A batch holds its marker across
// its acquisitions and takes the gate for each of them; a control cycle
// waits for its marker before it takes the gate. Nothing that holds the
// gate waits for a busy marker: a diagnostic read, which takes the gate
// first, only tries the marker and passes on when it is taken. So the
// holder of a marker that waits for the gate, behind a waiting list
// change, never waits for itself: the change waits only for gate holders,
// and none of them waits for that marker.
//
// `mu` guards `identity`, `configuration`, `channels`, `devices`,
// `lastError`, `pendingPolling`, the per-assignment maps and `faults`, and
// is never held across a controller read, a server call or a store
// operation, with two exceptions: the identity save of `authError` (at
// most 5 s), and `Enroll`, which holds it across its server call and
// identity save so that nothing reads or changes the identity in between.
// `uploadMu` stands apart: it is held for a whole upload cycle and for each
// retained batch, across the server call and the store changes that
// follow, so that the ordinary cycle, the retained pass and the bisection
// never interleave; it guards `rejectedAfter`. The operator's release of
// retained records (`RetryQuarantine`) takes it too, so that a retained
// batch waiting for the server's answer cannot retain again what the
// operator has just released. It is taken before `mu` and never while
// `mu` or `acquisitionGate` is held. Diagnostic reads hold
// `acquisitionGate` shared and the endpoint's busy marker like an
// acquisition, and never wait for a busy endpoint.
//
// Software updates (update.cpp): the update task (`runUpdates`) checks 5 s
// after start and then every 25 to 35 minutes (a random wait each time), or
// at once on the setup page's request (`updateRequests`, room for one). A
// check asks the paired HTTPS server for its release, downloads a newer
// one into the staging folder and hands the verified file to the update
// applier. The update fields are guarded by `mu`, which is released around
// the manifest request and the download and held across the applier call,
// the third place a lock is held across I/O. `updateMu` is held for one
// whole check and only ever taken by try-lock (also under `mu`, where it
// never waits), so a second check is refused or skipped, never queued.
// Without an applier (every build but the installed Windows service) the
// state reads "external_update_required" and a check does nothing.
//
// The time sources and the waiters are set before `Run` and not changed
// afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/locks.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/worker_pool.h"
#include "collector/central/central_client.h"
#include "bridge/client.h"
#include "collector/clock/clock.h"
#include "collector/control/identity.h"
#include "collector/control/modbus_writer.h"
#include "collector/runtime/identity.h"
#include "collector/store/outbox.h"
#include "collector/transport/register_reader.h"
#include "protocol/central_messages.h"
#include "protocol/statistics.h"
#include "protocol/telemetry.h"
#include "protocol/update.h"

namespace sc {

// "pairing is unauthorized; renew the enrollment code": acquisitions are
// refused while the server rejects the pairing.
extern const Error errPairingUnauthorized;

// "too many site assignments", "invalid site configuration": a refreshed
// configuration that fails the checks changes nothing.
extern const Error errTooManyAssignments;
extern const Error errInvalidSiteConfiguration;

// "command identity unavailable; telemetry continues": the fault of
// "controls" when the local command identities cannot be loaded.
extern const Error errControlIdentityUnavailable;
// Control cycle refusals.
extern const Error errControlConfigurationUnverified;
extern const Error errControlEndpointMismatch;
extern const Error errPermitEquipmentMismatch;

// The state of one control task, owned by that task alone (see
// controls.cpp).
struct controlRuntimeState {
  LocalControlIdentity identity;
  bridge::Client client;
  std::string publisher;  // the trusted publisher's Ed25519 key, 32 bytes
  bridge::AgentConfiguration configuration;  // last accepted
  Time configuredAt;                         // system time of acceptance; zero before the first
  std::unique_ptr<sc::Clock> clock;          // synchronised with the bridge's server time
  UUID boot;                                 // this run of the task
  int64_t sequence = 0;                      // feedback acquisitions of this run
  Time previousAcquisition;                  // `At` of the last successful acquisition
};

// The capability that lets the setup page change the polling speed.
inline constexpr std::string_view kSitePollingCapability = "site-polling-v1";

// The polling part of the status shown on the setup page.
struct PollingStatus {
  std::optional<int> RequestedIntervalSeconds;  // asked for (pending receipt) or the site-wide interval
  std::optional<int> AppliedIntervalSeconds;    // what the active assignments use, when they agree
  int64_t SiteRevision = 0;                     // the revision that will carry the requested interval
  int64_t AppliedSiteRevision = 0;              // the revision in use
  bool Supported = false;                       // the server offers "site-polling-v1"
  bool FastPollingAvailable = false;

  friend bool operator==(const PollingStatus&, const PollingStatus&) = default;
};

// Waits `d` or until `ctx` ends; true when the whole time passed
// (`SleepFor` in normal operation).
using PeriodicWaiter = std::function<bool(const Context& ctx, Duration d)>;

// How the upload task waits: at most `d`, and, when `wake` is given, until
// a signal can be taken from it (it is taken). False only when `ctx` ended.
using UploadWaiter = std::function<bool(const Context& ctx, Duration d, Signal* wake)>;

// What ended one wait of the update task.
enum class UpdateWake {
  kTimer,    // the wait passed
  kRequest,  // a manual check request was taken from the queue
  kStopped,  // the context ended
};
// How the update task waits: at most `d` for a request in `requests`
// (taken when one is there), or until `ctx` ends.
using UpdateWaiter = std::function<UpdateWake(const Context& ctx, Duration d, Signal& requests)>;
// The cryptographic random source of the update task's waits: fills `n`
// bytes (`RandomBytes` in normal operation).
using RandomSource = std::function<Status(uint8_t* out, size_t n)>;

// Refusals of the setup page's update routes.
// "automatic updates require the installed Windows service; use the
// platform installer or container image"
extern const Error errUpdatesNeedService;
// "use the platform installer or container image to update this
// installation"
extern const Error errExternalUpdate;
// "the collector is stopping; reopen setup after it restarts"
extern const Error errUpdateStopping;
// "a software update check is already running"
extern const Error errUpdateRunning;
// "could not save the software update preference"
extern const Error errUpdatePolicyNotSaved;
// Failures of a check (their operator messages are in `last_error`).
// "software update manifest does not match this installation"
extern const Error errUpdateManifestMismatch;
// "unsupported software update version"
extern const Error errUnsupportedUpdateVersion;
// "could not start software update helper"
extern const Error errUpdateHelperNotStarted;

// The operator texts of the update status's "last_error".
inline constexpr std::string_view kUpdatePolicyUnreadable =
    "The saved update preference could not be read. Automatic updates are off; save the preference here to "
    "recover.";
inline constexpr std::string_view kPreviousUpdateIncomplete =
    "The previous update did not complete. Collection continues. Check the central release, then use Check for "
    "updates to retry.";
// Every failed check's message ends with this.
inline constexpr std::string_view kUpdateCollectionContinues = " Collection continues.";
inline constexpr std::string_view kUpdateManifestUnreadable = "Could not read the central release information.";
inline constexpr std::string_view kUpdateManifestUnverified =
    "The central release information did not pass verification.";
inline constexpr std::string_view kUpdateVersionUnsupported = "The central release version is unsupported.";
inline constexpr std::string_view kUpdateDownloadFailed = "Could not download the update from the central server.";
inline constexpr std::string_view kUpdateCheckEnded = "The update check ended before Windows could apply it.";
inline constexpr std::string_view kUpdateHelperFailed =
    "Windows could not prepare or start the helper for the verified update.";

// "too many diagnostic jobs": a list of more than 100 jobs is ignored.
extern const Error errTooManyDiagnosticJobs;
// "statistics unavailable; collection continues": the upload bookkeeping
// failed; delivery goes on.
extern const Error errStatisticsUnavailable;

// The capability words that decide what a heartbeat carries.
inline constexpr std::string_view kCollectorStatisticsCapability = "collector-statistics-v1";

// The state key of a diagnostic job's stored result.
inline constexpr std::string_view kDiagnosticKeyPrefix = "diagnostic/";

// The operator texts of the status's "statistics_error".
inline constexpr std::string_view kStatisticsUnavailableText = "Statistics unavailable; collection continues.";
inline constexpr std::string_view kStatisticsIncompleteText =
    "Statistics may be incomplete after a local storage error.";

// The software update part of the status and the answer of the setup
// page's update routes. `State` is one of the state names of
// protocol/update.h; the times are UTC.
struct UpdateStatus {
  bool Supported = false;
  bool Enabled = false;
  std::string State;
  std::string CurrentVersion;
  std::string TargetVersion;
  std::optional<Time> LastCheckedAt;
  std::optional<Time> NextCheckAt;
  std::string LastError;
  std::optional<Time> CompletedAt;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// The latest stored observation of an assignment with its canonical JSON,
// encoded once when it is stored. Immutable and shared: a status read
// copies only the pointer under the runtime lock and writes the stored
// encoding as it is, so the page's answer costs no copy or encoding of
// the observations.
struct EncodedObservation {
  Observation observation;
  std::string json;  // json::Encode(observation)
};

// The shared form of `observation`, encoded once.
std::shared_ptr<const EncodedObservation> EncodeObservation(Observation observation);

// Writes the stored encoding; a null pointer as null.
void WriteJSON(json::Writer& w, const std::shared_ptr<const EncodedObservation>& latest);

// The assignment list of the configuration in use with its canonical JSON,
// encoded once per list. Immutable and shared like `EncodedObservation`.
struct EncodedAssignments {
  std::vector<Assignment> list;
  std::string json;  // json::Encode(list)
  // The collector ids of the list in byte order, once each, with the
  // polling interval of the last assignment of each id: the order and the
  // intervals of the status's "performance".
  std::vector<std::pair<std::string, int>> byID;
};

// The `byID` of `list`.
std::vector<std::pair<std::string, int>> PerformanceOrder(const std::vector<Assignment>& list);

// Writes the stored encoding; a null pointer as an empty list.
void WriteJSON(json::Writer& w, const std::shared_ptr<const EncodedAssignments>& assignments);

// The latest stored observation by collector id.
using LatestObservations = std::map<std::string, std::shared_ptr<const EncodedObservation>>;

// The latest observations as the status shows them: the entries of
// `LatestObservations` in its order, shared rather than copied. Written as
// the JSON object the map would be.
struct LatestObservationList : std::vector<std::pair<std::string, std::shared_ptr<const EncodedObservation>>> {};
void WriteJSON(json::Writer& w, const LatestObservationList& devices);

// The status's "performance": the members of the JSON object, each
// `"id":{...}` as json::Encode gives the collector id and its
// `CollectionPerformance`, in byte order of the ids. Shared and immutable.
struct EncodedPerformance {
  std::vector<std::shared_ptr<const std::string>> members;
};
void WriteJSON(json::Writer& w, const EncodedPerformance& performance);

// The status's "statistics": the report with its "generators" object held
// as its canonical encoding (`generators`) rather than in
// `report.Generators`, which stays empty, and without "performance".
struct StatusStatistics {
  CollectorStatistics report;
  std::string generators;
};
// Writes exactly what json::Encode gives for `report` with the generators
// that `generators` encodes.
void WriteJSON(json::Writer& w, const StatusStatistics& statistics);

// What the setup page shows ("/status"), keys in this order.
struct RuntimeStatus {
  // The statistics report with generators limited to the current
  // assignments; absent when it could not be read.
  std::optional<StatusStatistics> Statistics;
  std::string StatisticsError;  // kStatisticsUnavailableText, kStatisticsIncompleteText or empty
  PollingStatus Polling;
  bool Enrolled = false;
  bool Unauthorized = false;
  std::string Server;
  std::string SiteCollectorID;
  std::string Version;
  bool ClockSynchronized = false;
  QueueStats Queue;
  std::shared_ptr<const EncodedAssignments> Assignments;  // [] when none (or null)
  LatestObservationList Devices;                    // latest stored observation by collector id; {} when none
  std::string LastError;
  UpdateStatus Update;
  EncodedPerformance Performance;                   // by collector id; {} when none
  ClockStatus Clock;
};

// Raw register values of a diagnostic read, by "fc04:" and the address.
using RawRegisters = std::map<std::string, std::vector<uint16_t>>;

// The raw read of a diagnostic job whose assignment fails the assignment
// check: input register 500 (the reported application version) and, for
// the 1.17.1 core profile reporting 1171, every block of its read plan.
// Gives the values read so far and the observation error code of the
// first failure ("read_failed", "protocol_error", "firmware_mismatch"),
// empty when all was read.
std::pair<RawRegisters, std::string> readRawDiagnostic(const Context& ctx, RegisterReader& reader,
                                                        const Settings& settings);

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

  // Upload limits.
  static constexpr int kUploadBatch = 100;
  static constexpr Duration kUploadIdlePoll = std::chrono::seconds(1);
  static constexpr Duration kUploadCoalesce = std::chrono::milliseconds(100);
  static constexpr Duration kUploadFirstBackoff = std::chrono::seconds(1);
  static constexpr Duration kUploadMaxBackoff = std::chrono::seconds(60);
  static constexpr Duration kUploadStatisticsLimit = std::chrono::seconds(5);
  static constexpr int kRetainedBatch = 20;
  static constexpr int kRetainedPassRecords = 500;
  static constexpr Duration kRetainedPassLimit = std::chrono::seconds(10);

  // Diagnostics.
  static constexpr size_t kMaxDiagnosticJobs = 100;
  // Control tasks: the longest pause between cycles (and the pause after a
  // failed one), the shortest, the age after which the command
  // configuration is requested again, and the limit of one feedback read
  // with its publication.
  static constexpr Duration kControlFailureDelay = std::chrono::seconds(5);
  static constexpr Duration kControlMinimumDelay = std::chrono::milliseconds(10);
  static constexpr Duration kControlConfigurationAge = std::chrono::seconds(10);
  static constexpr Duration kControlFeedbackLimit = std::chrono::seconds(5);

  // Configuration limits.
  static constexpr size_t kMaxAssignments = 1000;
  static constexpr size_t kMaxPollingKeyBytes = 200;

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
  std::vector<Assignment> Assignments();

  // Pairs this installation with the central server at `server` through a
  // one-time code. Refused while the current pairing is valid, and for an
  // unauthorized pairing on another server or for another site collector,
  // so that queued records keep their pairing. Holds `mu` throughout.
  Status Enroll(const Context& ctx, std::string_view server, std::string_view code, std::string_view name);

  // Sends a site-wide polling interval (seconds) to the server, with the
  // setup page's idempotency `key` and the site `revision` it showed; on
  // the server's matching receipt saves it as the pending change and
  // refreshes. Serialised by `pollingMu`.
  Status SavePolling(const Context& ctx, std::string_view key, int64_t revision, int interval);

  // The polling status; the caller holds `mu`.
  PollingStatus pollingStatusLocked();

  // Makes `configuration` the one in use, under `mu`. The caller has saved
  // it and holds `acquisitionGate` exclusively when the assignment list
  // changes.
  void setConfiguration(sc::Configuration configuration);

  // The periodic operations run by `Run`.
  // `Refresh` fetches, checks and applies the site configuration under
  // `refreshMu`; a changed assignment list is swapped in under
  // `acquisitionGate` held exclusively. Both waits end with `ctx`: a
  // refresh that cannot have them in time fails with the context's error
  // and changes nothing.
  Status Refresh(const Context& ctx);
  // One pass over retained records under a 10 s limit: a probe of one
  // record, then batches of 20 while the server accepts every record, at
  // most 500 records; nothing without a token or while unauthorized.
  Status RetryRejected(const Context& ctx);
  // Sends the heartbeat; nothing without a token.
  Status Heartbeat(const Context& ctx);
  // Fetches the server's diagnostic jobs and answers each: a stored result
  // again, or a new read that is stored before it is sent. A job whose
  // endpoint is busy waits for the next pass.
  Status Diagnostics(const Context& ctx);

  // One upload cycle of at most 100 eligible records, under `uploadMu`.
  // Success without a token or without records. Every server error met in
  // the cycle, those of the bisection included, passes through `authError`.
  Status Upload(const Context& ctx);

  // The operator's release of retained records: the 500 oldest go back to
  // the ordinary queue (`Outbox::RetryQuarantine`), under `uploadMu`. Fails
  // with the context's error when an upload conversation holds the lock
  // beyond `ctx`.
  Status RetryQuarantine(const Context& ctx);

  // One request with its statistics bookkeeping: the attempt is counted
  // (and the records marked as sent) before, a failure after, each under a
  // 5 s limit of its own that `ctx` does not cut short. A bookkeeping
  // failure marks the statistics lost and is shown under "statistics"; it
  // never stops the upload. `uploadMu` held.
  Result<std::vector<Acknowledgement>> uploadObservations(const Context& ctx, const sc::Identity& identity,
                                                          const std::vector<Observation>& observations);

  // Deletes the records the server acknowledged. It runs to its end within
  // the store's 5 s limit also when `ctx` has ended meanwhile: an answer
  // that arrived as a stop began is never dropped, or its records would be
  // sent a second time after the restart. `uploadMu` held.
  Status acknowledgeUpload(const Context& ctx, const std::vector<Observation>& observations,
                           std::vector<Acknowledgement> acknowledged);

  // After `failure` of a request carrying `observations`: for a 400, 403
  // or 409 the batch is halved until each refused record is alone, which
  // is retained with the failure's text; every other record is delivered.
  // Any other failure is given back unchanged. `uploadMu` held.
  Status isolateUpload(const Context& ctx, const std::vector<Observation>& observations, const Error& failure,
                       const sc::Identity& identity);

  // The outcome of one retained batch.
  struct RetainedBatch {
    bool acknowledged = false;  // every record offered was accepted and deleted
    int offered = 0;            // records sent
    Error err;
  };
  // Offers the next `n` retained records after `rejectedAfter` (wrapping to
  // the start once), `uploadMu` held.
  RetainedBatch retryRejectedBatch(const Context& ctx, int n);

  // The statistics report with the generators of the current assignments
  // only; `clockSynchronized` false makes it provisional.
  Result<CollectorStatistics> statisticsSnapshot(const Context& ctx, bool clockSynchronized);

  // What the setup page shows. Fails only when the queue figures cannot be
  // read.
  Result<RuntimeStatus> StatusSnapshot(const Context& ctx);

  // The first wait of the update task, and the bounds of the later ones:
  // 25 minutes plus a random span below 10 minutes; 30 minutes when the
  // random source fails.
  static constexpr Duration kFirstUpdateWait = std::chrono::seconds(5);
  static constexpr Duration kUpdateWaitBase = std::chrono::minutes(25);
  static constexpr Duration kUpdateWaitSpread = std::chrono::minutes(10);
  static constexpr Duration kUpdateWaitFallback = std::chrono::minutes(30);
  // The time limit of the preference save.
  static constexpr Duration kUpdatePolicySaveLimit = std::chrono::seconds(5);

  // The update part of the status; mu held. Reads the result file first
  // when there is an applier.
  sc::UpdateStatus updateStatusLocked();
  // The update part of the status, taken under `mu`.
  sc::UpdateStatus UpdateStatus();
  // The setup page's automatic-update preference: saved under
  // "software-update-policy" (with `mu` held, at most 5 s), then in force.
  // Refused without an applier (`errUpdatesNeedService`); a failed save
  // (`errUpdatePolicyNotSaved`) changes nothing.
  Status SetAutoUpdate(const Context& ctx, bool enabled);
  // The setup page's request for an immediate check: queued for the update
  // task without waiting. Refused without an applier (`errExternalUpdate`),
  // once the task has ended (`errUpdateStopping`), and while a check runs,
  // is queued or is in progress (`errUpdateRunning`).
  Status RequestUpdateCheck();
  // One forced check in the caller's task; `errUpdateRunning` while
  // another check runs.
  Status CheckUpdates(const Context& ctx);

  // Hands a verified download to the update helper. Called by the check
  // with `mu` held and the state already "applying"; returns once the
  // helper process has started, leaving the candidate file to it. An error
  // means nothing was started. It must not call back into the runtime.
  using UpdateApplier = std::function<Status(const Context&, const UpdateCandidate&)>;
  // Installs the applier; called once by the start-up code before Run.
  // Without the running executable's path, or with an empty applier, the
  // runtime stays without one ("external_update_required"). The staging
  // folder is ".updates" beside the running executable.
  void SetUpdateApplier(UpdateApplier applier);
  // `SetUpdateApplier` for the executable at `executablePath`: stores the
  // applier and the staging folder and reads the result file, under `mu`.
  // An empty applier changes nothing.
  void installUpdateApplier(UpdateApplier applier, const std::string& executablePath);

  // Restores the automatic-update preference (on when none is saved; off,
  // with `kUpdatePolicyUnreadable` as the last error, when it cannot be
  // read) and the platform word. Called by `NewRuntime`; never fails.
  void loadUpdatePolicy(const Context& ctx);
  // The wait before the next automatic check.
  Duration updateCheckDelay();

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
  // then nothing is stored. A failed store other than the storage limit is
  // tried again (`storeRetryWait` apart) until it succeeds or its 5 s limit
  // ends: the reading is acquired, and a store that failed for want of a
  // descriptor or a lock may succeed a moment later.
  Status record(const Context& ctx, const Assignment& assignment);

  // The busy marker of the settings' endpoint, made on first use. Whoever
  // puts the signal in takes it out when done.
  Signal& channel(const Settings& settings);

  // Polling measurements of every assignment of the current configuration.
  std::map<std::string, CollectionPerformance> collectionPerformance();
  std::map<std::string, CollectionPerformance> collectionPerformanceLocked();  // mu held
  // The status's "performance" for the assignments of `byID` (see
  // `EncodedAssignments`), from the encoded members that are current,
  // working out the others; mu held. Equal to the encoding of
  // `collectionPerformanceLocked()` for the list of `byID`.
  EncodedPerformance encodedPerformanceLocked(const std::vector<std::pair<std::string, int>>& byID);
  // The history or the missed count of `collectorID` changed; mu held.
  void performanceChangedLocked(const std::string& collectorID);

  // Reads every due assignment once and waits for the results; the first
  // error of any endpoint, or none. Keeps no back-off, skipped-slot or fault
  // bookkeeping.
  Status PollOnce(const Context& ctx);

  // The local command identities of the data directory, validated against
  // the current pairing (see collector/control/identity.h).
  Result<std::vector<LocalControlIdentity>> localControlIdentities();
  // Validates `identity` against the pairing, requires its source id to be
  // a current, non-archived assignment, and stores it sealed.
  Status ProvisionLocalControlIdentity(const Context& ctx, const LocalControlIdentity& identity);

  // The control tasks: loads the local command identities and runs one
  // task per identity until `ctx` ends; returns when all have returned.
  // Without identities no task runs and no fault is recorded; a failed
  // load records errControlIdentityUnavailable under "controls".
  void runControls(const Context& ctx);
  // One pass of a control task; the error becomes its fault.
  Status controlCycle(const Context& ctx, controlRuntimeState& state);
  // A new task state for `identity`, its bridge client aimed at the
  // pairing's server.
  Result<std::unique_ptr<controlRuntimeState>> newControlState(const LocalControlIdentity& identity);

  sc::Outbox& Outbox;
  // The central API client; its HTTP client trusts the extra roots named by
  // SITE_COLLECTOR_EXTRA_ROOTS besides the system's.
  std::unique_ptr<CentralClient> Client;
  std::shared_ptr<RegisterReader> Reader;
  std::unique_ptr<sc::Clock> Clock;
  std::string Version;
  std::string Platform = std::string(kCentralPlatform);  // "windows" in every build

  std::mutex mu;
  sc::Identity identity;
  sc::Configuration configuration;
  std::map<std::string, Signal> channels;      // by endpoint key; entries are never removed
  LatestObservations devices;                  // by CollectorID; the entries are never changed, only replaced
  // The assignment list as last encoded for the status; current while its
  // list equals `configuration.Assignments`. Guarded by mu.
  std::shared_ptr<const EncodedAssignments> encodedAssignments;
  std::string lastError;
  Mutex uploadMu;             // serialises upload conversations and the store changes after them
  int64_t rejectedAfter = 0;  // guarded by uploadMu: sequence of the last retained record re-offered
  Mutex refreshMu;  // serialises refreshes
  // The configuration object last received from the central client that
  // `configuration` has been made to agree with (assignments and site
  // members); a 304 handing out the same object needs no comparison.
  // Cleared by `setConfiguration`.
  std::shared_ptr<const sc::Configuration> confirmedConfiguration;
  Mutex pollingMu;  // serialises polling-speed saves
  pollingReceipt pendingPolling;
  // Shared: one acquisition, a diagnostic read, a control cycle from its
  // endpoint check on. Exclusive: the replacement of the assignment list.
  Gate acquisitionGate;
  std::unordered_map<std::string, Time> nextDue;                  // absent: due now
  // The due times of `configuration.Assignments` by position, as a pass of
  // the collection loop last found them ahead: the pass passes over an
  // assignment whose time here lies ahead without looking it up. Only an
  // acquisition moves a due time on, and always later; whatever else sets
  // or removes one, or changes the list, calls `scheduleChangedLocked`,
  // which forgets them all. The zero time: not known.
  std::vector<Time> dueAhead;
  void scheduleChangedLocked() { dueAhead.clear(); }  // mu held
  std::map<std::string, Duration> readBackoff;                    // absent after a success
  std::map<std::string, uint64_t> missed;                         // skipped polling slots
  std::map<std::string, std::vector<AcquisitionTiming>> timings;  // newest first
  // The status's encoded performance member of each assignment with the
  // polling interval it was worked out for. An entry without `member` is
  // stale: whoever changes an assignment's `timings` or `missed` clears
  // it (`performanceChangedLocked`), and the next status read works it
  // out again; entries of removed assignments are dropped with the rest of
  // their state. Guarded by mu.
  struct performanceEntry {
    int interval = 0;
    std::shared_ptr<const std::string> member;
  };
  std::map<std::string, performanceEntry, std::less<>> encodedPerformance;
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
  // How `record` waits before it stores an acquired observation again
  // after a failed store; empty means `SleepFor`. Called from batch tasks
  // without any lock held (the acquisition gate is held shared).
  PeriodicWaiter storeRetryWait;
  // How the upload task waits; empty means real waits.
  UploadWaiter uploadWait;
  // The update fields (guarded by mu unless noted).
  Signal updateRequests;       // manual check requests; room for one
  bool updatePending = false;  // a manual request is queued and not yet taken
  bool updateStopped = false;  // the update task has ended
  Mutex updateMu;              // held for one whole check; only ever try-locked
  sc::updatePolicy updatePolicy;
  std::optional<sc::updateResult> updateResult;  // the last accepted result file
  sc::UpdateStatus updateState;                  // the working status
  std::string updatePlatform;                    // `UpdatePlatform()`
  std::string updateStageRoot;                   // ".updates" beside the running executable
  UpdateApplier updateApplier;                   // empty: this process cannot update itself
  // How the update task waits; empty means real waits. Set before `Run`.
  UpdateWaiter updateWait;
  // The random source of `updateCheckDelay`; empty means `RandomBytes`.
  RandomSource updateRandom;

  // The command writer of the control cycle; when empty, a writer with the
  // task's publisher key and the system's dialer.
  std::optional<VerifiedModbusWriter> ControlWriter;
  // The HTTP client of the control tasks' bridge clients; empty: one of
  // their own each. Set before `Run`.
  std::shared_ptr<HTTPClient> controlHTTP;
  // Called by each control task after each cycle with its source id and
  // outcome, without any lock held; empty in normal operation.
  std::function<void(const std::string& source, const Error& err)> controlCycleEnded;

 private:
  Time now() const;
  void rebuildLastErrorLocked();  // mu held
  // Removes the scheduling state of `collectorID`; with `device` also its
  // latest observation. mu held.
  void resetAssignmentLocked(const std::string& collectorID, bool device);
  // Closes the reader's pooled controller connections, if it has any.
  void closeReader();
  Signal& channelLocked(const std::string& key);  // mu held
  // The busy marker of the settings' endpoint, found by host and port as
  // configured without working out the endpoint key again; mu held.
  Signal& endpointChannelLocked(const Settings& settings);
  // The due, non-archived assignments of the endpoints that are free now,
  // one batch per endpoint's busy marker, in configuration order within
  // each batch; mu held. A busy endpoint's assignments are left out at once
  // (they wait for a later pass), so a pass copies only what it may start.
  // Each assignment comes with its position in the list when planned.
  using plannedBatch = std::vector<std::pair<size_t, Assignment>>;
  std::vector<std::pair<Signal*, plannedBatch>> dueBatchesLocked(const Time& now);
  void runBatch(const Context& ctx, const plannedBatch& batch);
  void acquire(const Context& ctx, size_t position, const Assignment& assignment);
  // Whether the assignment is still in the list, unarchived and at the same
  // revision; looked for at `position` first, where a pass found it. mu held.
  bool stillAssignedLocked(size_t position, const Assignment& assignment) const;
  // Carries out one diagnostic job into `result`; false when the job's
  // endpoint is busy (nothing was read).
  bool runDiagnostic(const Context& ctx, const DiagnosticJob& job, sc::DiagnosticResult& result);
  bool waitUpload(const Context& ctx, Duration d, Signal* wake);
  // The busy marker of each host and port as configured (entries of
  // `channels`, whose addresses never change); guarded by mu.
  struct endpointLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, int>(a.first, a.second) < std::pair<std::string_view, int>(b.first, b.second);
    }
  };
  std::map<std::pair<std::string, int>, Signal*, endpointLess> endpointChannels;
  // `Upload`, giving the number of records offered.
  Result<int> uploadCycle(const Context& ctx);

 public:
  // The upload task: returns when its context ends.
  void runUploads(const Context& ctx);

 private:
  // The control task of one identity and the steps of its cycle.
  void runControlTask(const Context& ctx, controlRuntimeState& state);
  std::string controlDataDir() const;
  Status reportControlReceipts(const Context& ctx, controlRuntimeState& state);
  Status refreshControlConfiguration(const Context& ctx, controlRuntimeState& state);
  Status checkDeliveredPermit(const controlRuntimeState& state, const bridge::AgentDelivery& delivery);
  Result<ControlFeedback> acquireControlFeedback(const Context& ctx, controlRuntimeState& state,
                                                 RegisterReader* reader);
  Status publishControlFeedback(const Context& ctx, controlRuntimeState& state, ControlFeedback& feedback);

 public:
  // The update task: returns when its context ends.
  void runUpdates(const Context& ctx);
  // One check, `updateMu` held by the caller; `forced` for a manual
  // request, which retries a release whose installation failed before.
  // Every failure leaves the state "failed" with its operator message.
  Status checkUpdates(const Context& ctx, bool forced);

 private:
  // Marks the check failed with `message` + " Collection continues." and
  // passes `err` through `authError`.
  Error updateFailure(Error err, std::string_view message);
  // Reads the result file and accepts it when it is newer than the held
  // one; every failure is ignored. mu held.
  void loadUpdateResultLocked();
  // The result file names `version` as not installed: a failed release
  // that the timer does not retry. mu held.
  bool updateFailedBeforeLocked(const std::string& version) const;

  // Runs the collection loop's batch tasks. Last, so that it is destroyed
  // first: its destructor waits for the workers to end.
  WorkerPool batchWorkers;
};

// Builds a runtime on `outbox` and restores the pairing, the configuration
// and the pending polling receipt; makes and saves an installation
// identifier when there is none. Missing keys are not errors.
Result<std::unique_ptr<Runtime>> NewRuntime(sc::Outbox& outbox, std::string version);

}  // namespace sc

namespace sc::json {

template <>
struct Fields<UpdateStatus> {
  static constexpr auto list = std::make_tuple(
      Field("supported", &UpdateStatus::Supported), Field("enabled", &UpdateStatus::Enabled),
      Field("state", &UpdateStatus::State), Field("current_version", &UpdateStatus::CurrentVersion),
      Field("target_version", &UpdateStatus::TargetVersion, kOmitEmpty),
      Field("last_checked_at", &UpdateStatus::LastCheckedAt, kOmitEmpty),
      Field("next_check_at", &UpdateStatus::NextCheckAt, kOmitEmpty),
      Field("last_error", &UpdateStatus::LastError, kOmitEmpty),
      Field("completed_at", &UpdateStatus::CompletedAt, kOmitEmpty));
};

template <>
struct Fields<RuntimeStatus> {
  static constexpr auto list = std::make_tuple(
      Field("statistics", &RuntimeStatus::Statistics, kOmitEmpty),
      Field("statistics_error", &RuntimeStatus::StatisticsError, kOmitEmpty),
      Field("polling", &RuntimeStatus::Polling), Field("enrolled", &RuntimeStatus::Enrolled),
      Field("unauthorized", &RuntimeStatus::Unauthorized), Field("server", &RuntimeStatus::Server),
      Field("site_collector_id", &RuntimeStatus::SiteCollectorID), Field("version", &RuntimeStatus::Version),
      Field("clock_synchronized", &RuntimeStatus::ClockSynchronized), Field("queue", &RuntimeStatus::Queue),
      Field("assignments", &RuntimeStatus::Assignments), Field("devices", &RuntimeStatus::Devices),
      Field("last_error", &RuntimeStatus::LastError, kOmitEmpty), Field("update", &RuntimeStatus::Update),
      Field("performance", &RuntimeStatus::Performance), Field("clock", &RuntimeStatus::Clock));
};

template <>
struct Fields<PollingStatus> {
  static constexpr auto list = std::make_tuple(
      Field("requested_interval_seconds", &PollingStatus::RequestedIntervalSeconds),
      Field("applied_interval_seconds", &PollingStatus::AppliedIntervalSeconds),
      Field("site_revision", &PollingStatus::SiteRevision),
      Field("applied_site_revision", &PollingStatus::AppliedSiteRevision),
      Field("supported", &PollingStatus::Supported),
      Field("fast_polling_available", &PollingStatus::FastPollingAvailable));
};

}  // namespace sc::json
