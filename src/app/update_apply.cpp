// The helper's phases with their rollback, and the recovery of a plan that
// a helper left unfinished, over `UpdateOperations`.
#include "app/update.h"
#include "base/crypto.h"
#include "platform/paths.h"

namespace sc::app {

namespace {

using namespace std::chrono_literals;

// The rollback's own time, counted from its start whatever is left of the
// run's deadline.
constexpr Duration kRollbackLimit = 90s;

// `text` as an error of its own, with the step's error `cause` kept behind
// it (reachable through `Is`).
Error Because(std::string_view text, const Error& cause) { return Error::Wrap(std::string(text), cause); }

// One run over one plan: the plan as last written and the result so far.
struct PlanRun {
  const std::string& planPath;
  const UpdateOperations& ops;
  binaryUpdatePlan& plan;
  binaryUpdateResult& result;
  const TimeSource& now;

  Status writePhase(std::string_view phase) {
    plan.Phase = std::string(phase);
    return writeUpdateJSON(planPath, plan);
  }
  // The result as it stands, completed now.
  Status writeResult() {
    result.CompletedAt = now().UTC().Round0();
    return writeUpdateJSON(JoinPath(updateFolderOf(planPath), std::string(kUpdateResultFile)), result);
  }

  // The helper's rollback after a failure (`cause`, result code `code`)
  // once the service was touched. Gives the run's error: `cause`, or
  // `cause` joined with the step of the rollback that failed.
  Error rollBack(std::string_view code, const Error& cause) {
    result.Error = std::string(code);
    auto [ctx, cancel] = WithTimeout(Context::Background(), kRollbackLimit);
    if (Status st = ops.stop(ctx); !st)
      return Error::Join({cause, Because("could not stop service for rollback", st.error())});
    if (Status st = ops.restore(plan); !st)
      return Error::Join({cause, Because("could not restore previous executable", st.error())});
    if (Status st = verifyUpdateFile(plan.Target, plan.PreviousSHA256, 0); !st)
      return Error::Join({cause, st.error()});
    // The previous collector reads the failed release at its start.
    if (Status st = writeResult(); !st)
      return Error::Join({cause, Because("could not retain failed release before service restart", st.error())});
    if (Status st = ops.start(ctx); !st)
      return Error::Join({cause, Because("could not restart previous service", st.error())});
    if (Status st = ops.health(ctx, plan.PreviousVersion); !st)
      return Error::Join({cause, Because("previous service did not become ready", st.error())});
    result.State = std::string(kUpdateRolledBack);
    (void)finish(kPhaseRolledBack);
    return cause;
  }

  // Writes the result as it stands, then the plan's final `phase`: a plan
  // found final always has its result on the disk. (Killed between the
  // two, the plan is still unfinished and the recovery writes both again.)
  // A failed result write is left to the caller's last write, which
  // reports it; the plan write's error is returned.
  Status finish(std::string_view phase) {
    (void)writeResult();
    return writePhase(phase);
  }
};

bool ValidPlanValues(const binaryUpdatePlan& plan) {
  return !plan.Version.empty() && !plan.PreviousVersion.empty() && plan.Size >= 1 &&
         plan.Size <= kMaxUpdateBinaryBytes && IsHexOfSize(plan.PreviousSHA256, 32);
}

}  // namespace

UpdateRunOutcome applyBinaryUpdate(const Context& ctx, const std::string& planPath, const UpdateOperations& ops,
                                   binaryUpdatePlan plan, const TimeSource& now) {
  binaryUpdateResult result{plan.Version, std::string(kUpdateFailed), std::string(kCodeUpdateFailed), {}};
  PlanRun run{planPath, ops, plan, result, now};
  bool touched = false;
  Error err = [&]() -> Error {
    auto fail = [&](std::string_view code, Error e) {
      result.Error = std::string(code);
      return e;
    };
    if (!ValidPlanValues(plan)) return fail(kCodeInvalidPlan, errInvalidUpdatePlan);
    if (Status st = verifyUpdateFile(plan.Candidate, plan.SHA256, plan.Size); !st)
      return fail(kCodeCandidateVerification, st.error());
    if (Status st = verifyUpdateFile(plan.Target, plan.PreviousSHA256, 0); !st)
      return fail(kCodeInstalledChanged, st.error());
    // From here on the service counts as touched: a failed stop may have
    // stopped it all the same.
    touched = true;
    if (Status st = ops.stop(ctx); !st) return fail(kCodeStopFailed, st.error());
    if (Status st = run.writePhase(kPhaseStopped); !st) return run.rollBack(kCodeStateWrite, st.error());
    // Nobody may have changed the executable while the service stopped.
    if (Status st = verifyUpdateFile(plan.Target, plan.PreviousSHA256, 0); !st)
      return run.rollBack(kCodeInstalledChanged, st.error());
    if (Status st = ops.replace(plan.Target, plan.Candidate, plan.Backup); !st)
      return run.rollBack(kCodeReplaceFailed, st.error());
    if (Status st = run.writePhase(kPhaseInstalled); !st) return run.rollBack(kCodeStateWrite, st.error());
    if (Status st = verifyUpdateFile(plan.Target, plan.SHA256, plan.Size); !st)
      return run.rollBack(kCodeInstalledVerification, st.error());
    if (Status st = ops.start(ctx); !st) return run.rollBack(kCodeStartFailed, st.error());
    if (Status st = ops.health(ctx, plan.Version); !st) return run.rollBack(kCodeUnhealthy, st.error());
    result.State = std::string(kUpdateUpdated);
    result.Error.clear();
    if (Status st = run.finish(kPhaseComplete); !st) {
      result.State = std::string(kUpdateFailed);
      return run.rollBack(kCodeStateWrite, st.error());
    }
    return Error();
  }();
  if (err && !touched) (void)run.finish(kPhaseFailed);
  if (Status st = run.writeResult(); !st)
    err = Error::Join({err, Because("could not retain update result", st.error())});
  return {result, ToStatus(err)};
}

UpdateRunOutcome recoverBinaryUpdate(const Context& ctx, const std::string& planPath, const UpdateOperations& ops,
                                     binaryUpdatePlan plan, const TimeSource& now) {
  binaryUpdateResult result{plan.Version, std::string(kUpdateFailed), std::string(kCodeInterrupted), {}};
  PlanRun run{planPath, ops, plan, result, now};
  Error err = [&]() -> Error {
    // The new executable in place and healthy: the update is complete,
    // whatever phase the plan last recorded.
    if (verifyUpdateFile(plan.Target, plan.SHA256, plan.Size) && ops.start(ctx) && ops.health(ctx, plan.Version)) {
      result.State = std::string(kUpdateUpdated);
      result.Error.clear();
      if (Status st = run.finish(kPhaseComplete); !st) {
        result.State = std::string(kUpdateFailed);
        result.Error = std::string(kCodeInterrupted);
        return st.error();
      }
      return Error();
    }
    if (Status st = ops.stop(ctx); !st) return st.error();
    if (Status st = ops.restore(plan); !st) return st.error();
    if (Status st = verifyUpdateFile(plan.Target, plan.PreviousSHA256, 0); !st) return st.error();
    if (Status st = run.writeResult(); !st) return st.error();
    if (Status st = ops.start(ctx); !st) return st.error();
    if (Status st = ops.health(ctx, plan.PreviousVersion); !st) return st.error();
    result.State = std::string(kUpdateRolledBack);
    if (Status st = run.finish(kPhaseRolledBack); !st) {
      result.State = std::string(kUpdateFailed);
      return st.error();
    }
    return Error();
  }();
  if (Status st = run.writeResult(); !st)
    err = Error::Join({err, Because("could not retain update recovery result", st.error())});
  return {result, ToStatus(err)};
}

}  // namespace sc::app
