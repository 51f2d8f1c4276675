// The executable's side of the software update: deciding at start-up
// whether this process may update itself and installing the runtime's
// update applier; the applier's launch of the update helper; the helper
// role ("update-helper -plan PATH"), which stops the service, swaps the
// installed executable for the verified download, starts the service and
// rolls back on any failure; the recovery role ("update-recover"), which
// finishes plans that a killed helper or a failed rollback left behind;
// and the clean-up of old update files at every start of the service.
//
// Everything lives in the staging folder beside the installed executable
// (collector/update/update_files.h). Per update this module adds, all with
// one random part R:
//   "plan-R.json"          the plan (`binaryUpdatePlan`), its phase
//                          advanced as the update proceeds
//   "plan-R.exe"           the helper: a copy of the running executable
//   "plan-R.previous.exe"  the backup of the replaced executable
//   "plan-R.previous.exe.failed"  the new executable put aside by a restore
//
// Phases of a plan: "prepared" (written by the launch), "stopped" (service
// stopped), "installed" (executable replaced), then one of the final
// phases "complete", "rolled_back" or "failed" ("failed" only when the run
// ended before it touched the service). Each phase is written atomically
// (`writeUpdateJSON`) after the step it names has happened on the disk, and
// the recovery never trusts the phase for what the files hold: it judges
// the installed executable by its digest. So a helper killed at any moment
// leaves a plan that the recovery can finish: keep the new executable when
// it is in place and becomes healthy, else restore the backup. The result
// file is written before the plan's final phase, so that a plan found
// final always has its outcome on the disk beside it.
//
// The phase logic (`applyBinaryUpdate`, `recoverBinaryUpdate`) runs
// against `UpdateOperations`, the five operations on the service and the
// executable; `serviceUpdateOperations` binds them to the installed
// service through platform/service_manager.h, and tests bind fakes.
//
// Threads: every function runs on the calling thread and takes no lock of
// this process; the helper and the recovery hold the machine-wide update
// lock (platform/update_lock.h) for their whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "app/roles.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "collector/runtime/runtime.h"
#include "collector/update/update_files.h"
#include "platform/service_manager.h"
#include "platform/update_lock.h"
#include "protocol/update.h"

namespace sc::app {

// ---- names -------------------------------------------------------------------------

inline constexpr std::string_view kUpdatePlanPrefix = "plan-";
inline constexpr std::string_view kPermissionProbePrefix = ".permission-check-";
// The largest plan read: 16,384 bytes.
inline constexpr size_t kMaxUpdatePlanBytes = 16384;

inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseStopped = "stopped";
inline constexpr std::string_view kPhaseInstalled = "installed";
inline constexpr std::string_view kPhaseComplete = "complete";
inline constexpr std::string_view kPhaseRolledBack = "rolled_back";
inline constexpr std::string_view kPhaseFailed = "failed";
// "complete", "rolled_back" and "failed".
bool finalUpdatePhase(std::string_view phase);

// The result codes of "update-result.json".
inline constexpr std::string_view kCodeInvalidPlan = "invalid_update_plan";
inline constexpr std::string_view kCodeCandidateVerification = "candidate_verification_failed";
inline constexpr std::string_view kCodeInstalledChanged = "installed_binary_changed";
inline constexpr std::string_view kCodeStopFailed = "service_stop_failed";
inline constexpr std::string_view kCodeStateWrite = "state_write_failed";
inline constexpr std::string_view kCodeReplaceFailed = "binary_replace_failed";
inline constexpr std::string_view kCodeInstalledVerification = "installed_verification_failed";
inline constexpr std::string_view kCodeStartFailed = "service_start_failed";
inline constexpr std::string_view kCodeUnhealthy = "updated_service_unhealthy";
inline constexpr std::string_view kCodeUpdateFailed = "update_failed";
inline constexpr std::string_view kCodeInterrupted = "interrupted_update";

// ---- errors ------------------------------------------------------------------------

extern const Error errUpdatePlanMismatch;       // "update plan does not match the installed service"
extern const Error errInvalidUpdatePlan;        // "invalid update plan"
extern const Error errUpdateHelperArguments;    // "invalid update helper arguments"
extern const Error errUpdateRecoveryArguments;  // "update recovery takes no arguments"
extern const Error errUpdateHelperStart;        // "could not start protected update helper"
extern const Error errCollectorStopTimeout;     // "collector did not stop gracefully"
extern const Error errCollectorServiceDown;     // "the installed collector service is not running"

// ---- the plan ----------------------------------------------------------------------

// One update, as the launch writes it and the helper and recovery advance
// it. Its JSON keys are exactly the field names.
struct binaryUpdatePlan {
  std::string Target;           // full path of the installed executable
  std::string Candidate;        // the verified download, inside the staging folder
  std::string Backup;           // the plan's path, ".json" replaced by ".previous.exe"
  std::string Version;          // the candidate's release version
  std::string PreviousVersion;  // the installed (running) build's version
  std::string SHA256;           // the candidate's digest
  std::string PreviousSHA256;   // the installed executable's digest, lower case
  int64_t Size = 0;             // the candidate's size in bytes
  std::string Listen;           // the collector's listen address
  std::string Phase;

  friend bool operator==(const binaryUpdatePlan&, const binaryUpdatePlan&) = default;
};

// The helper's and the recovery's outcome: the record of the result file.
using binaryUpdateResult = updateResult;

// The plan's helper copy (".json" replaced by ".exe") and backup (".json"
// replaced by ".previous.exe"); the backup of a restore's failed new
// executable (backup + ".failed").
std::string updatePlanHelperPath(const std::string& planPath);
std::string updatePlanBackupPath(const std::string& planPath);
std::string updateFailedBackupPath(const binaryUpdatePlan& plan);
// The folder holding `path`, by name ("." for a bare name).
std::string updateFolderOf(const std::string& path);

// A plan file read (a regular file, at most 16,384 bytes) and decoded as
// one plan; `strict` refuses unknown keys. A decoding error is returned
// unchanged; text after the object gives `errUpdatePlanMismatch`.
Result<binaryUpdatePlan> decodeUpdatePlanFile(const std::string& planPath, bool strict);

// The checks of `readWindowsUpdatePlan` against the installed executable
// and listen address, its staging folder the executable's folder joined
// with ".updates": the plan path inside it and free of links; the plan
// decoded strictly; its target equal to `installedExecutable` (cleaned,
// ignoring letter case), its listen address equal to `installedListen`,
// both digests hexadecimal of 32 bytes, the size 1 to 256 MiB, both
// versions given (else `errUpdatePlanMismatch`); then the candidate and
// the backup inside the staging folder, their folders free of links, and
// each of them, where it exists, not a link.
Result<binaryUpdatePlan> readUpdatePlanFor(const std::string& planPath, const std::string& installedExecutable,
                                           const std::string& installedListen);
// `readUpdatePlanFor` against the installed service's command line
// (`installedOptions`).
Result<binaryUpdatePlan> readWindowsUpdatePlan(const std::string& planPath, service::Service& svc);

// ---- the shared rules, named as the update steps use them ----------------------

// `RejectLinkedPath` (platform/path_links.h).
Status rejectReparsePath(const std::string& path);
// `MakeProtectedFolder` (platform/protected_folder.h): the staging folder
// created, free of links and protected.
Status secureUpdateDirectory(const std::string& stagingFolder);
// The machine-wide update lock (platform/update_lock.h); the lock's
// `Release` is the release function.
Result<UpdateLock> acquireUpdateLock(const Context& ctx, UpdateLockOptions options = {});

// ---- the helper and the recovery ---------------------------------------------------

// The five operations the phase logic calls. Each returns its error.
struct UpdateOperations {
  std::function<Status(const Context&)> stop;   // stop the service and wait for its process
  std::function<Status(const Context&)> start;  // start it unless running or start-pending
  // target <- replacement, the old target kept as backup.
  std::function<Status(const std::string& target, const std::string& replacement, const std::string& backup)> replace;
  std::function<Status(const binaryUpdatePlan&)> restore;  // put the previous executable back
  // Wait until the collector is ready with `version` and the service runs.
  std::function<Status(const Context&, const std::string& version)> health;
};

struct UpdateRunOutcome {
  binaryUpdateResult result;
  Status status;
};

// The helper's steps for `plan`, read from `planPath`; the result file is
// written into the plan's folder on every way out (see the module header
// for the phases). `now` gives the completion time.
UpdateRunOutcome applyBinaryUpdate(const Context& ctx, const std::string& planPath, const UpdateOperations& ops,
                                   binaryUpdatePlan plan, const TimeSource& now = Now);

// The recovery of one unfinished plan: keeps the new executable when the
// target holds it and it becomes healthy ("complete", "updated"), else
// rolls back ("rolled_back", code "interrupted_update"). Every step error
// is returned unchanged and leaves the plan's phase as it was, so that a
// later run tries again. `replace` is not used.
UpdateRunOutcome recoverBinaryUpdate(const Context& ctx, const std::string& planPath, const UpdateOperations& ops,
                                     binaryUpdatePlan plan, const TimeSource& now = Now);

// The recovery run over the staging folder: each "plan-*.json" in name
// order, read by `read` (an error ends the run at once, later plans wait
// for the next run); final plans are skipped, the others recovered with
// `operations(plan)`, the first failure ending the run. A missing staging
// folder holds no plan.
Status recoverUpdatePlans(const Context& ctx, const std::string& stagingFolder,
                          const std::function<UpdateOperations(const binaryUpdatePlan&)>& operations,
                          const std::function<Result<binaryUpdatePlan>(const std::string&)>& read,
                          const TimeSource& now = Now);

// Stops the service and waits (at most 35 s within `ctx`, testing every
// 100 ms) until it is stopped and the process it reported has ended;
// `errCollectorStopTimeout` after that.
Status stopCollectorService(const Context& ctx, service::Service& svc);
// Replaces `target` by `replacement`, keeping the old target as `backup`
// (`ReplaceKeepingBackup`), retrying a refusal that left both files in
// place (a file still open in a process that is ending).
Status replaceWindowsBinary(const std::string& target, const std::string& replacement, const std::string& backup);
// Puts the previous executable (digest "PreviousSHA256") back at the
// target: nothing when it is there; else the backup, which must match,
// moved into place (target missing) or swapped in with the present target
// kept as backup + ".failed".
Status restoreWindowsBinary(const binaryUpdatePlan& plan);
// The operations over the open service `svc` (which must outlive them),
// health bound to `listen`.
UpdateOperations serviceUpdateOperations(service::Service& svc, const std::string& listen);

// For tests: `hook` is called by the helper role ("update-helper") with
// each step it reaches: "plan_read" (the plan read and checked, nothing
// done yet), "stopped" (the service stopped and the phase written, the
// executable not yet replaced), "replaced" (the new executable in place,
// the old one kept as backup, the phase not yet written), "installed"
// (the phase written, the service about to be started), "started" (the
// service started, its health about to be awaited) and "healthy" (the new
// build ready, the outcome not yet written); a start or a health wait of
// the rollback reports the same names. A test program waits or ends
// there. The collector never sets it; set it before the role runs.
void setUpdateStepHookForTests(std::function<void(std::string_view step)> hook);

// ---- the clean-up ------------------------------------------------------------------

// Removes what old finished updates and abandoned downloads left in
// `stagingFolder`: the files of every finished plan but the two newest (by
// the plan file's modification time), and each "candidate-" folder that no
// readable plan names and that was last modified at least 7 days before
// `now`. Unfinished plans and what they name are never touched; a link is
// never followed or removed; every failure is skipped quietly.
void cleanupUpdateArtifacts(const std::string& stagingFolder, const Time& now);

// ---- the launch and the start-up decision ------------------------------------------

// Starts the update helper for `candidate`: checks the candidate (inside
// the staging folder, no links, digest and size), reserves a plan name,
// copies `executablePath` to the helper path, writes the plan ("prepared")
// and starts the helper with "update-helper -plan PLAN". On success the
// plan and the helper stay for the helper; on any failure after the name
// was reserved both are removed. A failed start is
// `errUpdateHelperStart`.
Status launchUpdateHelper(const Context& ctx, const std::string& stagingFolder, const std::string& executablePath,
                          const options& opts, const UpdateCandidate& candidate);

// What the start-up decision needs from the system; tests replace each.
struct UpdateApplierSetup {
  std::function<Result<bool>()> isService = service::IsServiceProcess;
  std::function<Result<std::string>()> executablePath;  // empty: platform/paths.h's ExecutablePath
  std::function<Result<std::unique_ptr<service::Service>>(uint32_t access)> openService;  // empty: openCollectorService
  std::function<Status(const std::string&)> secure = secureUpdateDirectory;
  TimeSource now = Now;
  std::function<void(std::string_view)> log;  // empty: the program's log (standard error)
};

// The applier this process may install, or an empty one: the process runs
// as the service, its executable and options are exactly the installed
// ones, the staging folder is protected and writable (the three staging
// failures are logged), and the stale update files have been removed.
Runtime::UpdateApplier decideUpdateApplier(const options& opts, const UpdateApplierSetup& setup);

}  // namespace sc::app

namespace sc::json {

template <>
struct Fields<app::binaryUpdatePlan> {
  static constexpr auto list = std::make_tuple(
      Field("Target", &app::binaryUpdatePlan::Target), Field("Candidate", &app::binaryUpdatePlan::Candidate),
      Field("Backup", &app::binaryUpdatePlan::Backup), Field("Version", &app::binaryUpdatePlan::Version),
      Field("PreviousVersion", &app::binaryUpdatePlan::PreviousVersion),
      Field("SHA256", &app::binaryUpdatePlan::SHA256),
      Field("PreviousSHA256", &app::binaryUpdatePlan::PreviousSHA256), Field("Size", &app::binaryUpdatePlan::Size),
      Field("Listen", &app::binaryUpdatePlan::Listen), Field("Phase", &app::binaryUpdatePlan::Phase));
};

}  // namespace sc::json
