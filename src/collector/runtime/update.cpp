// Software updates of the collector: the automatic-update preference, the
// update task and its checks, the status view and the setup page's update
// controls. The central requests are the central client's
// (central/central_update.cpp); the files are update/update_files.h; the
// applier that starts the update helper is installed by the start-up code.
#include <limits>

#include "base/uuid.h"
#include "collector/runtime/runtime.h"
#include "collector/store/errors.h"
#include "collector/update/update_files.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace sc {

const Error errUpdatesNeedService = Error::New(
    "automatic updates require the installed Windows service; use the platform installer or container image");
const Error errExternalUpdate = Error::New("use the platform installer or container image to update this installation");
const Error errUpdateStopping = Error::New("the collector is stopping; reopen setup after it restarts");
const Error errUpdateRunning = Error::New("a software update check is already running");
const Error errUpdatePolicyNotSaved = Error::New("could not save the software update preference");
const Error errUpdateManifestMismatch = Error::New("software update manifest does not match this installation");
const Error errUnsupportedUpdateVersion = Error::New("unsupported software update version");
const Error errUpdateHelperNotStarted = Error::New("could not start software update helper");

namespace {

bool StateIs(const std::string& state, std::string_view name) { return state == name; }

// The candidate folder of a downloaded executable (the folder that holds
// it), removed whole when the candidate is not handed over. Only a folder
// strictly inside the staging folder is ever removed.
void RemoveCandidate(const std::string& stageRoot, const UpdateCandidate& candidate) {
  const std::string& path = candidate.ExecutablePath;
  const size_t cut = path.rfind(PathSeparator());
  if (cut == std::string::npos) return;
  const std::string folder = path.substr(0, cut);
  if (!requireUpdateChild(stageRoot, folder)) return;
  (void)RemoveTree(folder);
}

UpdateWake WaitForUpdate(const Context& ctx, Duration d, Signal& requests) {
  if (requests.ReceiveFor(ctx, d)) return UpdateWake::kRequest;
  return ctx.Done() ? UpdateWake::kStopped : UpdateWake::kTimer;
}

}  // namespace

void Runtime::loadUpdatePolicy(const Context& ctx) {
  std::lock_guard lock(mu);
  updatePolicy = sc::updatePolicy{true};
  updatePlatform = std::string(UpdatePlatform());
  sc::updatePolicy saved;
  const Status loaded = Outbox.Load(ctx, kUpdatePolicyKey, saved);
  if (loaded) {
    updatePolicy = saved;
    return;
  }
  if (Is(loaded.error(), errNoRows)) return;
  // An unreadable preference must not install anything unasked: off, until
  // the operator saves it again.
  updatePolicy.Enabled = false;
  updateState.LastError = std::string(kUpdatePolicyUnreadable);
}

void Runtime::SetUpdateApplier(UpdateApplier applier) {
  if (!applier) return;
  auto executable = ExecutablePath();
  if (!executable) return;
  installUpdateApplier(std::move(applier), *executable);
}

void Runtime::installUpdateApplier(UpdateApplier applier, const std::string& executablePath) {
  if (!applier) return;
  std::lock_guard lock(mu);
  updateApplier = std::move(applier);
  updateStageRoot = UpdateStagingFolder(executablePath);
  loadUpdateResultLocked();
}

void Runtime::loadUpdateResultLocked() {
  if (updateStageRoot.empty()) return;
  auto read = readUpdateResult(JoinPath(updateStageRoot, std::string(kUpdateResultFile)));
  if (!read) return;
  // Each result is taken once: the status view reads the file again and
  // again, and must not bring a state back that a later check replaced.
  if (updateResult && !read->CompletedAt.After(updateResult->CompletedAt)) return;
  updateResult = *read;
  updateState.TargetVersion = read->Version;
  updateState.CompletedAt = read->CompletedAt;
  if (StateIs(read->State, kUpdateUpdated)) {
    if (read->Version == Version) updateState.State = std::string(kUpdateUpToDate);
    return;
  }
  updateState.State = read->State;
  updateState.LastError = std::string(kPreviousUpdateIncomplete);
}

bool Runtime::updateFailedBeforeLocked(const std::string& version) const {
  return updateResult && updateResult->Version == version && !StateIs(updateResult->State, kUpdateUpdated);
}

sc::UpdateStatus Runtime::updateStatusLocked() {
  if (updateApplier) loadUpdateResultLocked();
  sc::UpdateStatus status = updateState;
  status.Supported = static_cast<bool>(updateApplier);
  status.Enabled = status.Supported && updatePolicy.Enabled;
  status.CurrentVersion = Version;
  if (status.State.empty()) status.State = std::string(kUpdateIdle);
  if (updatePending) status.State = std::string(kUpdateChecking);
  if (!status.Supported)
    status.State = std::string(kUpdateExternal);
  else if (!releaseParts(Version))
    status.State = std::string(kUpdateDevelopmentBuild);
  else if (!status.Enabled && StateIs(status.State, kUpdateIdle))
    status.State = std::string(kUpdateDisabled);
  if (!status.Enabled) status.NextCheckAt.reset();
  return status;
}

sc::UpdateStatus Runtime::UpdateStatus() {
  std::lock_guard lock(mu);
  return updateStatusLocked();
}

Status Runtime::SetAutoUpdate(const Context& ctx, bool enabled) {
  std::lock_guard lock(mu);
  if (!updateApplier) return Fail(errUpdatesNeedService);
  const sc::updatePolicy next{enabled};
  auto [saveCtx, cancel] = WithTimeout(ctx, kUpdatePolicySaveLimit);
  if (Status saved = Outbox.Save(saveCtx, kUpdatePolicyKey, next); !saved)
    return Fail(Error::Wrap(errUpdatePolicyNotSaved.text(), Error::Join({errUpdatePolicyNotSaved, saved.error()})));
  updatePolicy = next;
  std::string& state = updateState.State;
  if (!enabled && (state.empty() || StateIs(state, kUpdateIdle) || StateIs(state, kUpdateUpToDate)))
    state = std::string(kUpdateDisabled);
  if (enabled && StateIs(state, kUpdateDisabled)) state = std::string(kUpdateIdle);
  if (!StateIs(state, kUpdateFailed) && !StateIs(state, kUpdateRolledBack)) updateState.LastError.clear();
  return Ok();
}

Status Runtime::RequestUpdateCheck() {
  std::lock_guard lock(mu);
  if (!updateApplier) return Fail(errExternalUpdate);
  if (updateStopped) return Fail(errUpdateStopping);
  // A probe only: taken and given back at once. Under `mu` it never waits.
  if (!updateMu.TryLock()) return Fail(errUpdateRunning);
  const std::string& state = updateState.State;
  if (updatePending || StateIs(state, kUpdateChecking) || StateIs(state, kUpdateDownloading) ||
      StateIs(state, kUpdateApplying))
    return Fail(errUpdateRunning);
  if (!updateRequests.TrySend()) return Fail(errUpdateRunning);
  updatePending = true;
  return Ok();
}

Status Runtime::CheckUpdates(const Context& ctx) {
  LockHold hold = updateMu.TryLock();
  if (!hold) return Fail(errUpdateRunning);
  return checkUpdates(ctx, true);
}

Error Runtime::updateFailure(Error err, std::string_view message) {
  {
    std::lock_guard lock(mu);
    updateState.State = std::string(kUpdateFailed);
    updateState.LastError = std::string(message) + std::string(kUpdateCollectionContinues);
  }
  return authError(std::move(err));
}

Status Runtime::checkUpdates(const Context& ctx, bool forced) {
  if (ctx.Done()) return Fail(ctx.Err());

  sc::Identity pairing;
  std::string platform;
  std::string version;
  std::string stageRoot;
  {
    std::lock_guard lock(mu);
    loadUpdateResultLocked();
    if (!updateApplier || !releaseParts(Version) || StateIs(updateState.State, kUpdateApplying)) return Ok();
    if (identity.Token.empty() || identity.Unauthorized) {
      updateState.State = std::string(kUpdateAwaitingPairing);
      return Ok();
    }
    updateState.State = std::string(kUpdateChecking);
    updateState.LastError.clear();
    updateState.LastCheckedAt = now().UTC();
    pairing = identity;
    platform = updatePlatform;
    version = Version;
    stageRoot = updateStageRoot;
  }

  auto manifest = Client->UpdateManifest(ctx, pairing, platform);
  if (!manifest) return Fail(updateFailure(manifest.error(), kUpdateManifestUnreadable));
  if (manifest->Platform != platform)
    return Fail(updateFailure(errUpdateManifestMismatch, kUpdateManifestUnverified));
  if (Status valid = ValidateUpdateManifest(*manifest); !valid)
    return Fail(updateFailure(valid.error(), kUpdateManifestUnverified));

  std::optional<int> order;
  {
    std::lock_guard lock(mu);
    updateState.TargetVersion = manifest->Version;
    order = compareReleases(manifest->Version, version);
    if (order && *order <= 0) {
      updateState.State = std::string(kUpdateUpToDate);
      return Ok();
    }
  }
  if (!order) return Fail(updateFailure(errUnsupportedUpdateVersion, kUpdateVersionUnsupported));

  {
    std::lock_guard lock(mu);
    // A release whose installation failed is not retried by the timer: it
    // would fail again every half hour. A manual check retries it.
    if (!forced && updateFailedBeforeLocked(manifest->Version)) {
      updateState.State = updateResult->State;
      updateState.LastError = std::string(kPreviousUpdateIncomplete);
      return Ok();
    }
    if (!updatePolicy.Enabled) {
      updateState.State = std::string(kUpdateAvailable);
      return Ok();
    }
    updateState.State = std::string(kUpdateDownloading);
  }

  auto candidate = Client->downloadUpdate(ctx, stageRoot, pairing, *manifest);
  if (!candidate) {
    const Error& err = candidate.error();
    if (IsUpdateDownloadError(err)) return Fail(updateFailure(err, err.text()));
    return Fail(updateFailure(err, kUpdateDownloadFailed));
  }
  if (ctx.Done()) {
    RemoveCandidate(stageRoot, *candidate);
    return Fail(updateFailure(ctx.Err(), kUpdateCheckEnded));
  }

  std::unique_lock lock(mu);
  // The conditions may have changed during the download: the operator
  // switched automatic updates off, the pairing changed, the applier is
  // gone, or a result file now names this release as failed.
  loadUpdateResultLocked();
  const bool failedBefore = !forced && updateFailedBeforeLocked(manifest->Version);
  if (!updatePolicy.Enabled || !(identity == pairing) || !updateApplier || failedBefore) {
    updateState.State = failedBefore ? updateResult->State : std::string(kUpdateAvailable);
    lock.unlock();
    RemoveCandidate(stageRoot, *candidate);
    return Ok();
  }
  updateState.State = std::string(kUpdateApplying);
  // The applier runs with `mu` held, so that nothing changes the pairing,
  // the preference or the state while the helper is being started.
  if (Status applied = updateApplier(ctx, *candidate); !applied) {
    updateState.State = std::string(kUpdateFailed);
    updateState.LastError = std::string(kUpdateHelperFailed) + std::string(kUpdateCollectionContinues);
    lock.unlock();
    RemoveCandidate(stageRoot, *candidate);
    // The applier's own error is not passed on: the operator's message
    // says what failed.
    return Fail(authError(errUpdateHelperNotStarted));
  }
  return Ok();
}

Duration Runtime::updateCheckDelay() {
  constexpr uint64_t span = static_cast<uint64_t>(kUpdateWaitSpread.count());
  // Values at or above the largest multiple of the span are drawn again,
  // so that every span below 10 minutes is equally likely.
  constexpr uint64_t limit = std::numeric_limits<uint64_t>::max() / span * span;
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint8_t bytes[8];
    const Status drawn = updateRandom ? updateRandom(bytes, sizeof bytes) : RandomBytes(bytes, sizeof bytes);
    if (!drawn) return kUpdateWaitFallback;
    uint64_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    if (v < limit) return kUpdateWaitBase + Duration(static_cast<int64_t>(v % span));
  }
  return kUpdateWaitFallback;
}

void Runtime::runUpdates(const Context& ctx) {
  Duration wait = kFirstUpdateWait;
  for (;;) {
    {
      std::lock_guard lock(mu);
      updateState.NextCheckAt = now().UTC().Add(wait);
    }
    const UpdateWake wake = updateWait ? updateWait(ctx, wait, updateRequests) : WaitForUpdate(ctx, wait, updateRequests);
    if (wake == UpdateWake::kStopped) break;
    const bool manual = wake == UpdateWake::kRequest;
    bool enabled = false;
    {
      std::lock_guard lock(mu);
      if (manual) updatePending = false;
      enabled = updatePolicy.Enabled;
    }
    if (ctx.Done()) break;
    if (manual || enabled) {
      // A check still running (one started through `CheckUpdates`) is not
      // waited for: this wake-up is skipped.
      if (LockHold hold = updateMu.TryLock()) (void)checkUpdates(ctx, manual);
    }
    wait = updateCheckDelay();
  }
  std::lock_guard lock(mu);
  updatePending = false;
  updateStopped = true;
  updateState.NextCheckAt.reset();
}

}  // namespace sc
