// The operations of an update on the installed service and its
// executable, and the two roles that run them: "update-helper -plan PATH"
// and "update-recover".
#include <optional>

#include "app/flags.h"
#include "app/service.h"
#include "app/update.h"
#include "platform/file_replace.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace sc::app {

namespace {

using namespace std::chrono_literals;
using service::State;

// The whole helper or recovery run: the lock wait, the stop, the start and
// the health wait.
constexpr Duration kRunLimit = 180s;
constexpr Duration kStopLimit = 35s;
constexpr Duration kHealthLimit = 35s;
constexpr Duration kPollStep = 100ms;
// Query configuration, query status, start, stop.
constexpr uint32_t kUpdateServiceAccess = 0x35;
// A replacement refused while the old executable is still held open (its
// process is ending, a scanner reads it) is tried again: at most this many
// attempts, this far apart, about 2 s in all.
constexpr int kReplaceAttempts = 10;
constexpr Duration kReplaceRetryStep = 200ms;

// Any lookup error counts as absent, which makes replaceWindowsBinary stop retrying.
bool Exists(const std::string& path) { return LinkInfo(path).has_value(); }

// Empty unless a test sets it. runUpdateHelper then wraps its operations; the recovery role does
// not consult it.
std::function<void(std::string_view)> gStepHook;

// `ops` reporting the helper's steps to `step` (setUpdateStepHookForTests).
UpdateOperations ReportingSteps(UpdateOperations ops, std::function<void(std::string_view)> step) {
  // "stopped" and "installed" are reported on entry, before the wrapped call runs; "replaced",
  // "started" and "healthy" only after it succeeds. The stop and restore operations are passed on
  // unwrapped.
  UpdateOperations out = ops;
  out.replace = [replace = ops.replace, step](const std::string& target, const std::string& replacement,
                                              const std::string& backup) {
    step("stopped");
    Status st = replace(target, replacement, backup);
    if (st) step("replaced");
    return st;
  };
  out.start = [start = ops.start, step](const Context& ctx) {
    step("installed");
    Status st = start(ctx);
    if (st) step("started");
    return st;
  };
  out.health = [health = ops.health, step](const Context& ctx, const std::string& version) {
    Status st = health(ctx, version);
    if (st) step("healthy");
    return st;
  };
  return out;
}

// A service that is already running or starting counts as success, so the call can be repeated. It
// does not wait for the service to come up; the health check does.
Status startCollectorService(service::Service& svc) {
  SC_ASSIGN_OR_RETURN(service::StatusInfo st, svc.QueryStatus());
  if (st.state == State::kRunning || st.state == State::kStartPending) return Ok();
  return svc.Start();
}

Status checkCollectorHealth(const Context& ctx, service::Service& svc, const std::string& listen,
                            const std::string& version) {
  {
    // The inner scope ends the timed context before the service is queried. As a child of the
    // run's context it cannot outlast the run's own limit.
    auto [waitCtx, cancel] = WithTimeout(ctx, kHealthLimit);
    SC_TRY(waitCollectorHealth(waitCtx, listen, version));
  }
  SC_ASSIGN_OR_RETURN(service::StatusInfo st, svc.QueryStatus());
  // An answer on the listen address does not prove that the service gave it, so the service
  // manager must also report a running process.
  if (st.state != State::kRunning || st.processId == 0) return Fail(errCollectorServiceDown);
  return Ok();
}

}  // namespace

// Returns only when the service reports stopped and its process has ended. The state alone is not
// enough, because a process that is still exiting keeps its executable open and would block the
// replacement.
Status stopCollectorService(const Context& ctx, service::Service& svc) {
  SC_ASSIGN_OR_RETURN(service::StatusInfo st, svc.QueryStatus());
  if (st.state == State::kStopped) return Ok();
  std::optional<WatchedProcess> process;
  if (st.processId != 0) {
    // The process is opened before the stop is requested; afterwards it could be gone and its ID
    // given to another process.
    SC_ASSIGN_OR_RETURN(WatchedProcess watched, WatchedProcess::Open(st.processId));
    process.emplace(std::move(watched));
  }
  // A service that is already stopping gets no second request, only the wait.
  if (st.state != State::kStopPending) SC_TRY(svc.Control(service::kControlStop));
  auto [waitCtx, cancel] = WithTimeout(ctx, kStopLimit);
  for (;;) {
    SC_ASSIGN_OR_RETURN(service::StatusInfo now, svc.QueryStatus());
    // Without a process ID there is nothing to watch, and the reported state decides alone.
    bool ended = true;
    if (process) {
      SC_ASSIGN_OR_RETURN(ended, process->Ended());
    }
    if (now.state == State::kStopped && ended) return Ok();
    // SleepFor also returns false when the whole run ends, so that case is reported as a stop
    // timeout too.
    if (!SleepFor(waitCtx, kPollStep)) return Fail(errCollectorStopTimeout);
  }
}

Status replaceWindowsBinary(const std::string& target, const std::string& replacement, const std::string& backup) {
  Status st;
  // Ten attempts have nine pauses between them, so at most 1.8 s is spent sleeping. The last error
  // is the one returned.
  for (int attempt = 1;; ++attempt) {
    st = ReplaceKeepingBackup(target, replacement, backup);
    // Only a refusal that changed nothing is tried again.
    if (st || attempt == kReplaceAttempts || !Exists(target) || !Exists(replacement)) return st;
    // The background context never ends, so the run's limit cannot cut the retries short halfway
    // through a replacement.
    if (!SleepFor(Context::Background(), kReplaceRetryStep)) return st;
  }
}

// Can be repeated: a target that already has the previous hash needs no work. plan.Size describes
// the new executable, so it is not used for the old one.
Status restoreWindowsBinary(const binaryUpdatePlan& plan) {
  if (verifyUpdateFile(plan.Target, plan.PreviousSHA256, 0)) return Ok();
  // The backup is verified before the target is touched, so a damaged backup leaves the current
  // executable where it is.
  SC_TRY(verifyUpdateFile(plan.Backup, plan.PreviousSHA256, 0));
  auto info = LinkInfo(plan.Target);
  // With no target there is nothing to set aside and a plain move is enough. Otherwise the
  // executable being rolled back is kept under the failed-backup name.
  if (!info && Is(info.error(), errNotExist)) return MoveWriteThrough(plan.Backup, plan.Target);
  return replaceWindowsBinary(plan.Target, plan.Backup, updateFailedBackupPath(plan));
}

// The operations hold a reference to the service and must not be used after it is closed; the
// listen address is copied.
UpdateOperations serviceUpdateOperations(service::Service& svc, const std::string& listen) {
  UpdateOperations ops;
  ops.stop = [&svc](const Context& ctx) { return stopCollectorService(ctx, svc); };
  ops.start = [&svc](const Context&) { return startCollectorService(svc); };
  ops.replace = replaceWindowsBinary;
  ops.restore = restoreWindowsBinary;
  ops.health = [&svc, listen](const Context& ctx, const std::string& version) {
    return checkCollectorHealth(ctx, svc, listen, version);
  };
  return ops;
}

void setUpdateStepHookForTests(std::function<void(std::string_view step)> hook) { gStepHook = std::move(hook); }

// The lock comes first, so the plan is read and applied while no other holder of the lock can
// change the installation. The plan is checked against the service that was just opened.
Status runUpdateHelper(const Args& args) {
  std::string planPath;
  FlagSet flags("update-helper");
  flags.String("plan", &planPath, "protected update plan");
  auto rest = flags.Parse(args, nullptr);
  if (!rest || !rest->empty() || planPath.empty()) return Fail(errUpdateHelperArguments);

  auto [ctx, cancel] = WithTimeout(Context::Background(), kRunLimit);
  SC_ASSIGN_OR_RETURN(UpdateLock lock, acquireUpdateLock(ctx));
  SC_ASSIGN_OR_RETURN(std::unique_ptr<service::Service> svc, openCollectorService(kUpdateServiceAccess));
  SC_ASSIGN_OR_RETURN(binaryUpdatePlan plan, readWindowsUpdatePlan(planPath, *svc));
  const std::string listen = plan.Listen;
  UpdateOperations ops = serviceUpdateOperations(*svc, listen);
  if (gStepHook) {
    gStepHook("plan_read");
    ops = ReportingSteps(std::move(ops), gStepHook);
  }
  UpdateRunOutcome outcome = applyBinaryUpdate(ctx, planPath, ops, std::move(plan));
  // The service is closed before the lock is given up, so the next holder does not overlap with
  // this handle. On an early return, svc is likewise destroyed before lock, being declared later.
  svc.reset();
  (void)lock.Release();
  return outcome.status;
}

Status runUpdateRecovery(const Args& args) {
  if (!args.empty()) return Fail(errUpdateRecoveryArguments);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRunLimit);
  SC_ASSIGN_OR_RETURN(UpdateLock lock, acquireUpdateLock(ctx));
  SC_ASSIGN_OR_RETURN(std::unique_ptr<service::Service> svc, openCollectorService(kUpdateServiceAccess));
  InstalledCollector installed = installedOptions(*svc);
  SC_TRY(installed.status);
  // Every plan gets operations bound to its own listen address, and reading goes through the same
  // checks as in the helper.
  SC_TRY(recoverUpdatePlans(ctx, UpdateStagingFolder(installed.executable), [&](const binaryUpdatePlan& plan) {
    return serviceUpdateOperations(*svc, plan.Listen);
  }, [&](const std::string& planPath) { return readWindowsUpdatePlan(planPath, *svc); }));
  svc.reset();
  (void)lock.Release();
  return Ok();
}

// Carries each unfinished plan to an end, in listing order. The first plan that cannot be read or
// recovered stops the run, and later ones wait for the next call.
Status recoverUpdatePlans(const Context& ctx, const std::string& stagingFolder,
                          const std::function<UpdateOperations(const binaryUpdatePlan&)>& operations,
                          const std::function<Result<binaryUpdatePlan>(const std::string&)>& read,
                          const TimeSource& now) {
  auto entries = ListFolder(stagingFolder);
  if (!entries) {
    if (Is(entries.error(), errNotExist)) return Ok();  // no update ever staged
    return Fail(entries.error());
  }
  for (const FolderEntry& e : *entries) {
    // The entry's kind is not tested here: a matching name that is no valid plan makes the read
    // fail instead of being passed over.
    if (!e.name.starts_with(kUpdatePlanPrefix) || !e.name.ends_with(".json")) continue;
    const std::string planPath = JoinPath(stagingFolder, e.name);
    SC_ASSIGN_OR_RETURN(binaryUpdatePlan plan, read(planPath));
    // Finished plans are skipped, so a second recovery run does not touch them again.
    if (finalUpdatePhase(plan.Phase)) continue;
    const UpdateOperations ops = operations(plan);
    UpdateRunOutcome outcome = recoverBinaryUpdate(ctx, planPath, ops, std::move(plan), now);
    SC_TRY(outcome.status);
  }
  return Ok();
}

}  // namespace sc::app
