// The start-up decision that installs the update applier, and the
// applier's launch of the update helper.
#include "app/build_info.h"
#include "app/service.h"
#include "app/update.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace sc::app {

namespace {

constexpr uint32_t kQueryConfigAccess = 0x1;

void Log(const UpdateApplierSetup& setup, std::string_view line) {
  if (setup.log)
    setup.log(line);
  else
    LogLine(line);
}

// The four fields of the option record.
bool SameOptions(const options& a, const options& b) {
  return a.dataDir == b.dataDir && a.listen == b.listen && a.showVersion == b.showVersion &&
         a.storageLimit == b.storageLimit;
}

}  // namespace

// The helper is a copy of the running executable, because the original is the very file the update
// replaces. Nothing is copied until the candidate has passed its checks, and the helper starts
// only after its copy and the plan are in the staging folder.
Status launchUpdateHelper(const Context& ctx, const std::string& stagingFolder, const std::string& executablePath,
                          const options& opts, const UpdateCandidate& candidate) {
  if (ctx.Done()) return Fail(ctx.Err());
  // The location and link checks come before the hash, so a path that leads out of the staging
  // folder is refused without reading the file.
  SC_TRY(requireUpdateChild(stagingFolder, candidate.ExecutablePath));
  SC_TRY(rejectReparsePath(candidate.ExecutablePath));
  SC_TRY(verifyUpdateFile(candidate.ExecutablePath, candidate.SHA256, candidate.Size));
  // This digest becomes PreviousSHA256, by which restoreWindowsBinary later recognises the old
  // executable in either the target or the backup.
  SC_ASSIGN_OR_RETURN(UpdateFileDigest running, fileSHA256(executablePath));

  // The reserving file only picks a random part no other plan has.
  SC_ASSIGN_OR_RETURN(File reserve, CreateTempFile(stagingFolder, kUpdatePlanPrefix));
  const std::string reserved = reserve.path();
  (void)reserve.Close();
  // A reserved path ending in "x1" gives x1.json for the plan, x1.exe for the helper and
  // x1.previous.exe for the backup, so one random part ties all three together.
  const std::string planPath = reserved + ".json";
  const std::string helperPath = updatePlanHelperPath(planPath);
  (void)RemoveFile(reserved);

  Error err = [&]() -> Error {
    if (Status st = copyUpdateExecutable(executablePath, helperPath); !st) return st.error();
    // The copy is private (0600); its owner must be able to run it where
    // the mode bits decide that (on Windows its access list does).
    if (Status st = SetFileMode(helperPath, 0700); !st) return st.error();
    binaryUpdatePlan plan;
    plan.Target = executablePath;
    plan.Candidate = candidate.ExecutablePath;
    plan.Backup = updatePlanBackupPath(planPath);
    plan.Version = candidate.Version;
    plan.PreviousVersion = kVersion;
    plan.SHA256 = candidate.SHA256;
    plan.PreviousSHA256 = running.SHA256;
    plan.Size = candidate.Size;
    plan.Listen = opts.listen;
    plan.Phase = std::string(kPhasePrepared);
    // The helper is told nothing but the plan's path, so the plan must be on disk before the
    // process starts.
    if (Status st = writeUpdateJSON(planPath, plan); !st) return st.error();
    if (Status st = StartDetachedProcess(helperPath, {"update-helper", "-plan", planPath}); !st)
      return Error::Wrap(errUpdateHelperStart.text(), Error::Join({errUpdateHelperStart, st.error()}));
    return Error();
  }();
  // A plan left behind in the prepared phase would count as unfinished in recoverUpdatePlans, so
  // it is removed together with the helper copy. The downloaded candidate stays.
  if (err) {
    (void)RemoveFile(planPath);
    (void)RemoveFile(helperPath);
    return Fail(err);
  }
  return Ok();
}

// An empty result means that this process does not update itself. A process that is not the
// matching installed service gets it silently, while a failed check of the staging folder also
// logs the reason.
Runtime::UpdateApplier decideUpdateApplier(const options& opts, const UpdateApplierSetup& setup) {
  auto isService = setup.isService();
  if (!isService || !*isService) return {};
  auto executable = setup.executablePath ? setup.executablePath() : ExecutablePath();
  if (!executable) return {};
  auto svc = setup.openService ? setup.openService(kQueryConfigAccess) : openCollectorService(kQueryConfigAccess);
  if (!svc) return {};
  InstalledCollector installed = installedOptions(**svc);
  if (!installed.status) return {};
  // Only the very process the service manager started from the installed
  // command line may replace the installed executable.
  if (!sameUpdatePath(installed.executable, *executable) || !SameOptions(installed.opts, opts)) return {};

  const std::string staging = UpdateStagingFolder(*executable);
  if (!setup.secure(staging)) {
    Log(setup, "Automatic updates need the elevated Windows installer: staging permissions are unavailable");
    return {};
  }
  // Creating and removing a real file tests the rights of the account this process runs under,
  // which the folder's own setup does not show.
  auto probe = CreateTempFile(staging, kPermissionProbePrefix);
  if (!probe) {
    Log(setup,
        "Automatic updates need the elevated Windows installer: this service account cannot write the protected "
        "staging directory");
    return {};
  }
  const std::string probePath = probe->path();
  // Both results are collected before either is tested, so the probe file is removed even when
  // closing it failed.
  const Status closed = probe->Close();
  const Status removed = RemoveFile(probePath);
  if (!closed || !removed) {
    Log(setup, "Automatic updates need the elevated Windows installer: the staging permission check could not be "
               "completed");
    return {};
  }
  cleanupUpdateArtifacts(staging, setup.now());
  // The applier is called after this function has returned, so it captures copies of the paths and
  // options, not references.
  return [staging, executable = *executable, opts](const Context& ctx, const UpdateCandidate& candidate) {
    return launchUpdateHelper(ctx, staging, executable, opts, candidate);
  };
}

}  // namespace sc::app
