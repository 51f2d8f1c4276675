// The update plan: its names, reading it back under its rules, the path
// rules every update step shares, and the clean-up of old update files.
#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/service.h"
#include "app/update.h"
#include "base/crypto.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/path_links.h"
#include "platform/paths.h"
#include "platform/protected_folder.h"

namespace sc::app {

const Error errUpdatePlanMismatch = Error::New("update plan does not match the installed service");
const Error errInvalidUpdatePlan = Error::New("invalid update plan");
const Error errUpdateHelperArguments = Error::New("invalid update helper arguments");
const Error errUpdateRecoveryArguments = Error::New("update recovery takes no arguments");
const Error errUpdateHelperStart = Error::New("could not start protected update helper");
const Error errCollectorStopTimeout = Error::New("collector did not stop gracefully");
const Error errCollectorServiceDown = Error::New("the installed collector service is not running");

namespace {

using namespace std::chrono_literals;

// Unnamed downloads older than this are abandoned.
constexpr Duration kCandidateRetention = 604800s;
// Finished plans whose files are kept for inspection.
constexpr size_t kKeptFinishedPlans = 2;

// "a/x1.json" becomes "a/x1"; a path without the suffix comes back unchanged.
std::string WithoutJSON(const std::string& planPath) {
  constexpr std::string_view suffix = ".json";
  if (planPath.ends_with(suffix)) return planPath.substr(0, planPath.size() - suffix.size());
  return planPath;
}

bool Separator(char c) { return c == '/' || (NativeUpdatePathStyle() == UpdatePathStyle::kWindows && c == '\\'); }

}  // namespace

// The folder that holds `path` ("." for a bare name).
std::string updateFolderOf(const std::string& path) {
  // With Windows separators, "C:\a\b.exe" is first cut to "C:\a\" and then loses its last
  // separator, giving "C:\a". For "C:\b.exe" the cut is at 3 right after the drive colon, so the
  // result stays "C:\"; without that test it would shrink to "C:", which is not the root.
  size_t cut = path.size();
  while (cut > 0 && !Separator(path[cut - 1])) --cut;
  if (cut == 0) return ".";
  // Keep the separator of a root ("/", "C:\").
  size_t end = cut;
  while (end > 1 && Separator(path[end - 1]) && !(end == 3 && path[1] == ':')) --end;
  return path.substr(0, end);
}

// A plan in one of these phases is skipped by recovery and may be deleted by the clean-up. In any
// other phase, recovery still has work to do on it.
bool finalUpdatePhase(std::string_view phase) {
  return phase == kPhaseComplete || phase == kPhaseRolledBack || phase == kPhaseFailed;
}

// The plan does not record the helper's path, so the launch and the clean-up both derive it here.
// Changing the rule would leave helpers of existing plans behind.
std::string updatePlanHelperPath(const std::string& planPath) { return WithoutJSON(planPath) + ".exe"; }
std::string updatePlanBackupPath(const std::string& planPath) { return WithoutJSON(planPath) + ".previous.exe"; }
// When a rollback replaces the new executable with the old one, the new one is kept under this
// name.
std::string updateFailedBackupPath(const binaryUpdatePlan& plan) { return plan.Backup + ".failed"; }

Status rejectReparsePath(const std::string& path) { return RejectLinkedPath(path); }

Status secureUpdateDirectory(const std::string& stagingFolder) { return MakeProtectedFolder(stagingFolder); }

Result<UpdateLock> acquireUpdateLock(const Context& ctx, UpdateLockOptions options) {
  return UpdateLock::Acquire(ctx, std::move(options));
}

// Strict decoding is for plans about to be acted on, lenient decoding for the clean-up. The kind
// and size limits hold in both modes.
Result<binaryUpdatePlan> decodeUpdatePlanFile(const std::string& planPath, bool strict) {
  SC_ASSIGN_OR_RETURN(PathInfo info, LinkInfo(planPath));
  if (info.kind != EntryKind::kRegular) return Failf("update plan {}: not a regular file", planPath);
  // One byte past the limit tells a file that is too large (or grew).
  SC_ASSIGN_OR_RETURN(std::string text, ReadFileAtMost(planPath, kMaxUpdatePlanBytes + 1));
  // A file of exactly the limit passes. The read above stops one byte later, so a huge file is not
  // loaded just to be refused.
  if (text.size() > kMaxUpdatePlanBytes)
    return Failf("update plan {}: larger than {} bytes", planPath, kMaxUpdatePlanBytes);
  const json::Mode mode = strict ? json::Mode::kStrict : json::Mode::kLenient;
  binaryUpdatePlan plan;
  Status decoded = json::Decode(text, plan, mode);
  if (decoded) return plan;
  // Text after one complete object is a plan that was not written by this
  // program: the mismatch, once the object itself decodes.
  nlohmann::json value;
  // The stream reads a single JSON value and stops, where the decoder above takes the whole text.
  // With "{} x" it stops after 2 of 4 bytes, which reveals the extra text.
  std::istringstream again(text);
  bool parsedOne = false;
  // A text that does not even begin with valid JSON throws here. The exception is dropped because
  // the first decoder's error is the one reported at the end.
  try {
    again >> value;
    parsedOne = true;
  } catch (const std::exception&) {
  }
  if (parsedOne) {
    const std::streamoff consumed = again.tellg();
    // tellg gives -1 on a failed stream, so the sign is tested before the cast to an unsigned
    // size.
    if (consumed > 0 && static_cast<size_t>(consumed) < text.size()) {
      binaryUpdatePlan prefix;
      SC_TRY(json::Decode(std::string_view(text).substr(0, static_cast<size_t>(consumed)), prefix, mode));
      return Fail(errUpdatePlanMismatch);
    }
  }
  return Fail(decoded.error());
}

// The staging folder is derived from the installed executable, not from the plan or its path, so a
// plan lying anywhere else is refused before it is opened.
Result<binaryUpdatePlan> readUpdatePlanFor(const std::string& planPath, const std::string& installedExecutable,
                                           const std::string& installedListen) {
  const std::string staging = UpdateStagingFolder(installedExecutable);
  SC_TRY(requireUpdateChild(staging, planPath));
  SC_TRY(rejectReparsePath(planPath));
  SC_ASSIGN_OR_RETURN(binaryUpdatePlan plan, decodeUpdatePlanFile(planPath, true));
  // The plan must name the installed target and listen address and carry usable values. The 32 is
  // the length of a SHA-256 digest in bytes, which is 64 hex digits.
  if (!sameUpdatePath(plan.Target, installedExecutable) || plan.Listen != installedListen ||
      !IsHexOfSize(plan.SHA256, 32) || !IsHexOfSize(plan.PreviousSHA256, 32) || plan.Size < 1 ||
      plan.Size > kMaxUpdateBinaryBytes || plan.Version.empty() || plan.PreviousVersion.empty())
    return Fail(errUpdatePlanMismatch);
  // Either file may rightly be missing: the backup does not exist before the replacement. So the
  // folder is checked in every case, the file only if it is there, and any error other than "not
  // found" refuses the plan.
  for (const std::string* path : {&plan.Candidate, &plan.Backup}) {
    SC_TRY(requireUpdateChild(staging, *path));
    SC_TRY(rejectReparsePath(updateFolderOf(*path)));
    auto info = LinkInfo(*path);
    if (info) {
      SC_TRY(rejectReparsePath(*path));
    } else if (!Is(info.error(), errNotExist)) {
      return Fail(info.error());
    }
  }
  return plan;
}

// The service's own configuration supplies the executable and listen address that the plan is
// compared with.
Result<binaryUpdatePlan> readWindowsUpdatePlan(const std::string& planPath, service::Service& svc) {
  InstalledCollector installed = installedOptions(svc);
  SC_TRY(installed.status);
  return readUpdatePlanFor(planPath, installed.executable, installed.opts.listen);
}

// Works in two passes: old finished plans with their files, then download folders that no readable
// plan names. It is best effort, so entries that cannot be read or removed are passed over and
// nothing is reported.
void cleanupUpdateArtifacts(const std::string& stagingFolder, const Time& now) {
  auto entries = ListFolder(stagingFolder);
  if (!entries) return;

  struct Finished {
    std::string path;
    binaryUpdatePlan plan;
    Time modified;
  };
  std::vector<std::string> namedFolders;
  std::vector<Finished> finished;
  for (const FolderEntry& e : *entries) {
    if (!e.name.starts_with(kUpdatePlanPrefix) || !e.name.ends_with(".json") || e.kind != EntryKind::kRegular)
      continue;
    const std::string path = JoinPath(stagingFolder, e.name);
    auto plan = decodeUpdatePlanFile(path, false);
    // A plan that names a file outside the staging folder is ignored altogether, so its paths
    // never reach the deletions below.
    if (!plan || !requireUpdateChild(stagingFolder, plan->Candidate) ||
        !requireUpdateChild(stagingFolder, plan->Backup))
      continue;
    // Recorded before the phase is looked at, so the download of an unfinished plan is also kept
    // from the second pass, whatever its age.
    namedFolders.push_back(updateFolderOf(plan->Candidate));
    if (!finalUpdatePhase(plan->Phase)) continue;
    auto modified = LinkModificationTime(path);
    if (!modified) continue;
    finished.push_back({path, std::move(*plan), *modified});
  }
  // Newest first: with five finished plans, indexes 0 and 1 stay and the three oldest are removed.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const Finished& a, const Finished& b) { return a.modified.After(b.modified); });

  // Containment and kind are checked again for each path, because some of these names come from
  // the plan's text. Directories and links are left alone.
  auto removeRegular = [&](const std::string& path) {
    if (!requireUpdateChild(stagingFolder, path)) return;
    auto info = LinkInfo(path);
    if (info && info->kind == EntryKind::kRegular) (void)RemoveFile(path);
  };
  for (size_t i = kKeptFinishedPlans; i < finished.size(); ++i) {
    const Finished& f = finished[i];
    removeRegular(f.plan.Candidate);
    removeRegular(f.plan.Backup);
    removeRegular(updateFailedBackupPath(f.plan));
    removeRegular(updatePlanHelperPath(f.path));
    (void)RemoveFile(f.path);
    const std::string folder = updateFolderOf(f.plan.Candidate);
    // A candidate may lie directly in the staging folder, which must not be removed. A subfolder
    // goes only once it is empty.
    if (sameUpdatePath(folder, stagingFolder) || !requireUpdateChild(stagingFolder, folder)) continue;
    auto info = LinkInfo(folder);
    if (!info || info->kind != EntryKind::kDirectory) continue;
    auto inside = ListFolder(folder);
    if (inside && inside->empty()) (void)RemoveTree(folder);
  }

  for (const FolderEntry& e : *entries) {
    if (!e.name.starts_with(kUpdateCandidatePrefix) || e.kind != EntryKind::kDirectory) continue;
    const std::string path = JoinPath(stagingFolder, e.name);
    if (std::any_of(namedFolders.begin(), namedFolders.end(),
                    [&](const std::string& named) { return sameUpdatePath(named, path); }))
      continue;
    // Look again, without following a link: the listing may be stale.
    auto info = LinkInfo(path);
    if (!info || info->kind != EntryKind::kDirectory) continue;
    auto modified = LinkModificationTime(path);
    // The limit is 7 days; a folder exactly that old is already removed.
    if (!modified || now.Sub(*modified) < kCandidateRetention) continue;
    (void)RemoveTree(path);
  }
}

}  // namespace sc::app
