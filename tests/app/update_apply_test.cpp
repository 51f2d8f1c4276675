// The update helper's phases, its rollback and the recovery of unfinished
// plans, run over real files (the installed executable, the download, the
// backup, the plan and the result file, replaced and restored by the real
// file operations) with a stand-in for the service: it stops and starts,
// and answers the health check for the build that its target held when it
// started.
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "app/update.h"
#include "base/crypto.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "testing/collector_binary.h"
#include "testing/self_child.h"
#include "testing/temp_dir.h"

namespace sc::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrevious = "v0.14.3";
constexpr std::string_view kNew = "v0.15.0";
const Time kCompleted = Time::FromUnix(1797000000);

// The bytes of the build of `version`.
std::string Build(std::string_view version) {
  return "site collector " + std::string(version) + " " + std::string(512, 'x');
}

std::string Read(const std::string& path) {
  auto text = ReadFileAtMost(path, 1 << 20);
  return text ? *text : "<missing>";
}

// Which build a file holds: "previous", "new", "missing" or "other".
std::string Holds(const std::string& path) {
  const std::string text = Read(path);
  if (text == Build(kPrevious)) return "previous";
  if (text == Build(kNew)) return "new";
  if (text == "<missing>") return "missing";
  return "other";
}

// The staging folder of one installation with one prepared plan: made
// fresh, or found again in `existing` (by a child process).
struct Stage {
  std::unique_ptr<testing::TempDir> owned;
  std::string root;
  std::string target, staging, candidateFolder, candidate, planPath, resultPath, serviceFile;
  binaryUpdatePlan plan;

  Stage() : Stage(nullptr) {}
  explicit Stage(const char* existing) {
    if (!existing) owned = std::make_unique<testing::TempDir>();
    root = existing ? existing : owned->path();
    target = JoinPath(root, std::string(UpdateExecutableName()));
    staging = UpdateStagingFolder(target);
    candidateFolder = JoinPath(staging, "candidate-0001");
    candidate = JoinPath(candidateFolder, std::string(UpdateExecutableName()));
    planPath = JoinPath(staging, "plan-0001.json");
    resultPath = JoinPath(staging, std::string(kUpdateResultFile));
    serviceFile = JoinPath(root, "service-state");
    if (existing) {
      auto read = decodeUpdatePlanFile(planPath, true);
      EXPECT_TRUE(read);
      if (read) plan = *read;
      return;
    }
    EXPECT_TRUE(MakeDirectories(candidateFolder, 0700));
    testing::WriteFile(target, Build(kPrevious));
    testing::WriteFile(candidate, Build(kNew));
    plan.Target = target;
    plan.Candidate = candidate;
    plan.Backup = updatePlanBackupPath(planPath);
    plan.Version = std::string(kNew);
    plan.PreviousVersion = std::string(kPrevious);
    plan.SHA256 = HexEncode(SHA256Sum(Build(kNew)));
    plan.PreviousSHA256 = HexEncode(SHA256Sum(Build(kPrevious)));
    plan.Size = static_cast<int64_t>(Build(kNew).size());
    plan.Listen = "127.0.0.1:8766";
    plan.Phase = std::string(kPhasePrepared);
    WritePlan();
  }
  void WritePlan() { EXPECT_TRUE(writeUpdateJSON(planPath, plan)); }
  // The phase on the disk; "unreadable" when the plan cannot be read.
  std::string Phase() const {
    auto p = decodeUpdatePlanFile(planPath, true);
    return p ? p->Phase : "unreadable";
  }
  // Puts a folder where the plan file was: every later write of the plan
  // fails.
  void BlockPlanWrites() {
    EXPECT_TRUE(RemoveFile(planPath));
    EXPECT_TRUE(MakeDirectories(planPath, 0700));
  }
};

// The service, as far as an update sees it.
struct FakeService {
  const Stage& stage;
  bool running = true;
  std::string runningBuild = Build(kPrevious);
  std::vector<std::string> calls;
  std::map<std::string, int> counts;
  // The n-th call (1-based) of an operation fails.
  std::map<std::string, std::set<int>> failing;
  // Builds whose collector never becomes healthy.
  std::set<std::string> broken;
  // Run after the n-th call of an operation succeeded.
  std::map<std::pair<std::string, int>, std::function<void()>> after;
  // The result file as each start found it.
  std::vector<std::string> resultAtStart;
  // Where the service's state outlives the process that drives it, as the
  // real service outlives a killed helper ("" for nowhere), and the point
  // at which that process dies ("before stop#1", "after replace#1").
  bool persistent = false;
  std::string killAt;

  // The state as the file keeps it: "running" or "stopped", a line break,
  // the build that runs.
  void Load() {
    const std::string text = Read(stage.serviceFile);
    const size_t cut = text.find('\n');
    ASSERT_NE(cut, std::string::npos) << text;
    running = text.substr(0, cut) == "running";
    runningBuild = text.substr(cut + 1);
  }
  void Save() {
    if (persistent) testing::WriteFile(stage.serviceFile, (running ? "running\n" : "stopped\n") + runningBuild);
  }
  void MaybeDie(const std::string& point) {
    if (point != killAt) return;
    testing::ReportToParent("killed " + point);
    std::_Exit(9);
  }

  Status Step(const std::string& op, const std::string& shown, const std::function<Status()>& action) {
    calls.push_back(shown);
    const int n = ++counts[op];
    MaybeDie("before " + op + "#" + std::to_string(n));
    if (failing[op].contains(n)) return Failf("{} failed in the stand-in", op);
    SC_TRY(action());
    Save();
    MaybeDie("after " + op + "#" + std::to_string(n));
    if (auto it = after.find({op, n}); it != after.end()) it->second();
    return Ok();
  }

  UpdateOperations Ops() {
    UpdateOperations ops;
    ops.stop = [this](const Context&) {
      return Step("stop", "stop", [&] {
        running = false;
        return Ok();
      });
    };
    ops.start = [this](const Context&) {
      resultAtStart.push_back(Read(stage.resultPath));
      return Step("start", "start", [&] {
        running = true;
        runningBuild = Read(stage.target);
        return Ok();
      });
    };
    ops.replace = [this](const std::string& t, const std::string& r, const std::string& b) {
      return Step("replace", "replace", [&] { return replaceWindowsBinary(t, r, b); });
    };
    ops.restore = [this](const binaryUpdatePlan& p) {
      return Step("restore", "restore", [&] { return restoreWindowsBinary(p); });
    };
    ops.health = [this](const Context&, const std::string& version) {
      return Step("health", "health " + version, [&]() -> Status {
        if (!running) return Fail("the installed collector service is not running");
        if (runningBuild != Build(version) || broken.contains(version)) return Fail("collector did not become ready");
        return Ok();
      });
    };
    return ops;
  }
};

// The plan's last phase and the result's state tell the same story.
::testing::AssertionResult Agree(const std::string& phase, const std::string& state) {
  const bool ok = (phase == kPhaseComplete && state == kUpdateUpdated) ||
                  (phase == kPhaseRolledBack && state == kUpdateRolledBack) ||
                  (phase == kPhaseFailed && state == kUpdateFailed) ||
                  (!finalUpdatePhase(phase) && state == kUpdateFailed);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "plan phase " << phase << " with result state " << state;
}

struct ApplyCase {
  std::string name;
  std::function<void(Stage&, FakeService&)> arrange;
  std::string code;   // result code; "" on success
  std::string state;  // result state
  std::string phase;  // the plan's phase on the disk afterwards
  std::string installed;  // what the target holds afterwards
  std::vector<std::string> calls;
  std::string error;  // a line of the run's error; "" for none
};

const std::vector<std::string> kRollbackCalls = {"stop", "restore", "start", "health v0.14.3"};

std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Each step's failure: its result code, and whether the previous executable
// is back in place and running.
std::vector<ApplyCase> ApplyCases() {
  return {
      {"success", nullptr, "", "updated", "complete", "new", {"stop", "replace", "start", "health v0.15.0"}, ""},
      {"plan_values", [](Stage& s, FakeService&) { s.plan.Size = 0; }, "invalid_update_plan", "failed", "failed",
       "previous", {}, "invalid update plan"},
      {"plan_previous_digest", [](Stage& s, FakeService&) { s.plan.PreviousSHA256 = "abc"; },
       "invalid_update_plan", "failed", "failed", "previous", {}, "invalid update plan"},
      {"candidate_modified", [](Stage& s, FakeService&) { testing::WriteFile(s.candidate, Build(kNew) + "!"); },
       "candidate_verification_failed", "failed", "failed", "previous", {}, "update binary verification failed"},
      {"installed_changed_before_stop",
       [](Stage& s, FakeService&) { testing::WriteFile(s.target, Build("v0.14.2")); }, "installed_binary_changed",
       "failed", "failed", "other", {}, "update binary verification failed"},
      {"stop", [](Stage&, FakeService& f) { f.failing["stop"] = {1}; }, "service_stop_failed", "failed", "prepared",
       "previous", {"stop"}, "stop failed in the stand-in"},
      {"stopped_write", [](Stage& s, FakeService&) { s.BlockPlanWrites(); }, "state_write_failed", "rolled_back",
       "unreadable", "previous", Then({"stop"}, kRollbackCalls), ""},
      // Changed between the checks; without a backup nothing can be
      // restored, and the rollback says so.
      {"installed_changed_after_stop",
       [](Stage& s, FakeService& f) {
         f.after[{"stop", 1}] = [&s] { testing::WriteFile(s.target, Build("v0.14.2")); };
       },
       "installed_binary_changed", "failed", "stopped", "other", {"stop", "stop", "restore"},
       "could not restore previous executable"},
      {"replace", [](Stage&, FakeService& f) { f.failing["replace"] = {1}; }, "binary_replace_failed",
       "rolled_back", "rolled_back", "previous", Then({"stop", "replace"}, kRollbackCalls), ""},
      {"installed_write",
       [](Stage& s, FakeService& f) { f.after[{"replace", 1}] = [&s] { s.BlockPlanWrites(); }; },
       "state_write_failed", "rolled_back", "unreadable", "previous", Then({"stop", "replace"}, kRollbackCalls), ""},
      {"installed_verification",
       [](Stage& s, FakeService& f) {
         f.after[{"replace", 1}] = [&s] { testing::WriteFile(s.target, Build(kNew) + "!"); };
       },
       "installed_verification_failed", "rolled_back", "rolled_back", "previous",
       Then({"stop", "replace"}, kRollbackCalls), ""},
      {"start", [](Stage&, FakeService& f) { f.failing["start"] = {1}; }, "service_start_failed", "rolled_back",
       "rolled_back", "previous", Then({"stop", "replace", "start"}, kRollbackCalls), ""},
      {"new_unhealthy", [](Stage&, FakeService& f) { f.broken.insert(std::string(kNew)); },
       "updated_service_unhealthy", "rolled_back", "rolled_back", "previous",
       Then({"stop", "replace", "start", "health v0.15.0"}, kRollbackCalls), ""},
      {"complete_write",
       [](Stage& s, FakeService& f) { f.after[{"health", 1}] = [&s] { s.BlockPlanWrites(); }; },
       "state_write_failed", "rolled_back", "unreadable", "previous",
       Then({"stop", "replace", "start", "health v0.15.0"}, kRollbackCalls), ""},
      // The rollback's own steps failing: the result stays "failed" with the
      // step's code, the plan keeps the phase last written for the recovery.
      {"rollback_stop",
       [](Stage&, FakeService& f) {
         f.broken.insert(std::string(kNew));
         f.failing["stop"] = {2};
       },
       "updated_service_unhealthy", "failed", "installed", "new",
       {"stop", "replace", "start", "health v0.15.0", "stop"}, "could not stop service for rollback"},
      {"rollback_restore",
       [](Stage&, FakeService& f) {
         f.broken.insert(std::string(kNew));
         f.failing["restore"] = {1};
       },
       "updated_service_unhealthy", "failed", "installed", "new",
       {"stop", "replace", "start", "health v0.15.0", "stop", "restore"}, "could not restore previous executable"},
      {"rollback_restored_file_wrong",
       [](Stage& s, FakeService& f) {
         f.broken.insert(std::string(kNew));
         f.after[{"restore", 1}] = [&s] { testing::WriteFile(s.target, Build("v0.14.2")); };
       },
       "updated_service_unhealthy", "failed", "installed", "other",
       {"stop", "replace", "start", "health v0.15.0", "stop", "restore"}, "update binary verification failed"},
      {"rollback_restart",
       [](Stage&, FakeService& f) {
         f.broken.insert(std::string(kNew));
         f.failing["start"] = {2};
       },
       "updated_service_unhealthy", "failed", "installed", "previous",
       Then({"stop", "replace", "start", "health v0.15.0"}, {"stop", "restore", "start"}),
       "could not restart previous service"},
      {"rollback_previous_unhealthy",
       [](Stage&, FakeService& f) {
         f.broken.insert(std::string(kNew));
         f.broken.insert(std::string(kPrevious));
       },
       "updated_service_unhealthy", "failed", "installed", "previous",
       Then({"stop", "replace", "start", "health v0.15.0"}, kRollbackCalls), "previous service did not become ready"},
  };
}

class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, EachStepsFailureHasItsCodeAndRollback) {
  const ApplyCase& c = GetParam();
  Stage stage;
  FakeService svc{stage};
  if (c.arrange) c.arrange(stage, svc);
  UpdateRunOutcome out =
      applyBinaryUpdate(Context::Background(), stage.planPath, svc.Ops(), stage.plan, [] { return kCompleted; });

  EXPECT_EQ(svc.calls, c.calls);
  EXPECT_EQ(out.result.Version, kNew);
  EXPECT_EQ(out.result.State, c.state);
  EXPECT_EQ(out.result.Error, c.code);
  EXPECT_TRUE(out.result.CompletedAt.Equal(kCompleted));
  EXPECT_EQ(stage.Phase(), c.phase);
  EXPECT_EQ(Holds(stage.target), c.installed);
  if (c.state == "updated") {
    EXPECT_TRUE(out.status) << out.status.error().text();
    EXPECT_EQ(Holds(stage.plan.Backup), "previous");
  } else {
    ASSERT_FALSE(out.status);
    if (!c.error.empty()) {
      EXPECT_NE(out.status.error().text().find(c.error), std::string::npos) << out.status.error().text();
    }
  }
  // The result file says what the run returned, and agrees with the plan.
  auto file = readUpdateResult(stage.resultPath);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(*file, out.result);
  if (c.phase != "unreadable") {
    EXPECT_TRUE(Agree(c.phase, c.state));
  }
  // The service ends up running unless the step that failed left it stopped.
  if (c.state != "failed") {
    EXPECT_TRUE(svc.running);
  }
  if (c.state == "rolled_back") {
    EXPECT_EQ(svc.runningBuild, Build(kPrevious));
    // Before the previous collector restarted, the result file already
    // named the failed release with its code.
    ASSERT_GE(svc.resultAtStart.size(), 1u);
    binaryUpdateResult before;
    ASSERT_TRUE(json::DecodeStrict(svc.resultAtStart.back(), before)) << svc.resultAtStart.back();
    EXPECT_EQ(before.State, "failed");
    EXPECT_EQ(before.Error, c.code);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, ApplyTest, ::testing::ValuesIn(ApplyCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ApplyFiles, AnUnhealthyReleaseIsKeptBesideTheRestoredExecutable) {
  Stage stage;
  FakeService svc{stage};
  svc.broken.insert(std::string(kNew));
  UpdateRunOutcome out = applyBinaryUpdate(Context::Background(), stage.planPath, svc.Ops(), stage.plan);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "collector did not become ready");
  EXPECT_EQ(Holds(stage.target), "previous");
  EXPECT_EQ(Holds(updateFailedBackupPath(stage.plan)), "new");
  // The download was moved, not copied.
  EXPECT_EQ(Holds(stage.candidate), "missing");
}

TEST(ApplyFiles, AResultThatCannotBeWrittenIsJoinedToTheError) {
  Stage stage;
  FakeService svc{stage};
  ASSERT_TRUE(MakeDirectories(stage.resultPath, 0700));
  UpdateRunOutcome out = applyBinaryUpdate(Context::Background(), stage.planPath, svc.Ops(), stage.plan);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text().rfind("could not retain update result", 0), 0u) << out.status.error().text();
  EXPECT_EQ(out.result.State, "updated");
  EXPECT_EQ(stage.Phase(), "complete");
}

// ---- recovery ------------------------------------------------------------------------

struct RecoverCase {
  std::string name;
  std::string phase;      // the phase the plan was left in
  std::string installed;  // what the target holds: "previous", "new" or "missing"
  bool running;           // whether the service runs
  std::function<void(Stage&, FakeService&)> arrange;
  std::string state, phaseAfter, installedAfter;
  std::vector<std::string> calls;
};

std::vector<RecoverCase> RecoverCases() {
  const std::vector<std::string> newFirst = {"start", "health v0.15.0"};
  return {
      // The stop failed or the helper died before stopping.
      {"prepared", "prepared", "previous", true, nullptr, "rolled_back", "rolled_back", "previous", kRollbackCalls},
      {"stopped", "stopped", "previous", false, nullptr, "rolled_back", "rolled_back", "previous", kRollbackCalls},
      // Killed after the replacement, before "installed" was written.
      {"stopped_but_replaced", "stopped", "new", false, nullptr, "updated", "complete", "new", newFirst},
      {"installed", "installed", "new", false, nullptr, "updated", "complete", "new", newFirst},
      {"installed_and_running", "installed", "new", true, nullptr, "updated", "complete", "new", newFirst},
      {"installed_unhealthy", "installed", "new", false,
       [](Stage&, FakeService& f) { f.broken.insert(std::string(kNew)); }, "rolled_back", "rolled_back", "previous",
       Then(newFirst, kRollbackCalls)},
      {"installed_wont_start", "installed", "new", false,
       [](Stage&, FakeService& f) { f.failing["start"] = {1}; }, "rolled_back", "rolled_back", "previous",
       Then({"start"}, kRollbackCalls)},
      // A failed replacement that lost the target: the backup moves back.
      {"installed_target_vanished", "installed", "missing", false, nullptr, "rolled_back", "rolled_back", "previous",
       kRollbackCalls},
  };
}

class RecoverTest : public ::testing::TestWithParam<RecoverCase> {};

TEST_P(RecoverTest, FinishesEachUnfinishedPhase) {
  const RecoverCase& c = GetParam();
  Stage stage;
  FakeService svc{stage};
  if (c.installed == "new" || c.installed == "missing") {
    ASSERT_TRUE(replaceWindowsBinary(stage.target, stage.candidate, stage.plan.Backup));
    if (c.installed == "missing") {
      ASSERT_TRUE(RemoveFile(stage.target));
    }
  }
  svc.running = c.running;
  svc.runningBuild = c.running ? Read(stage.target) : "";
  stage.plan.Phase = c.phase;
  stage.WritePlan();
  if (c.arrange) c.arrange(stage, svc);

  UpdateRunOutcome out =
      recoverBinaryUpdate(Context::Background(), stage.planPath, svc.Ops(), stage.plan, [] { return kCompleted; });
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(svc.calls, c.calls);
  EXPECT_EQ(out.result.State, c.state);
  EXPECT_EQ(out.result.Error, c.state == "updated" ? "" : "interrupted_update");
  EXPECT_EQ(stage.Phase(), c.phaseAfter);
  EXPECT_EQ(Holds(stage.target), c.installedAfter);
  EXPECT_TRUE(svc.running);
  EXPECT_EQ(svc.runningBuild, Read(stage.target));
  auto file = readUpdateResult(stage.resultPath);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(*file, out.result);
  EXPECT_TRUE(Agree(stage.Phase(), out.result.State));
}

INSTANTIATE_TEST_SUITE_P(Phases, RecoverTest, ::testing::ValuesIn(RecoverCases()),
                         [](const auto& info) { return info.param.name; });

TEST(RecoverFailure, AFailedStepIsReturnedUnchangedAndThePlanWaitsForTheNextRun) {
  struct Case {
    std::string op;
    int call;
  };
  // The new build never becomes healthy, so the recovery rolls back; one
  // of its steps fails.
  for (const Case& c : std::vector<Case>{{"stop", 1}, {"restore", 1}, {"start", 2}, {"health", 2}}) {
    SCOPED_TRACE(c.op);
    Stage stage;
    FakeService svc{stage};
    ASSERT_TRUE(replaceWindowsBinary(stage.target, stage.candidate, stage.plan.Backup));
    stage.plan.Phase = std::string(kPhaseInstalled);
    stage.WritePlan();
    svc.running = false;
    svc.broken.insert(std::string(kNew));
    svc.failing[c.op] = {c.call};
    UpdateRunOutcome out = recoverBinaryUpdate(Context::Background(), stage.planPath, svc.Ops(), stage.plan);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(), c.op + " failed in the stand-in");
    EXPECT_EQ(out.result.State, "failed");
    EXPECT_EQ(out.result.Error, "interrupted_update");
    EXPECT_EQ(stage.Phase(), "installed");
    auto file = readUpdateResult(stage.resultPath);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, out.result);
  }
}

TEST(RecoverPlans, RecoversUnfinishedPlansInNameOrderAndStopsAtTheFirstUnreadable) {
  Stage stage;
  // plan-0001: unfinished, the helper died after the stop.
  stage.plan.Phase = std::string(kPhaseStopped);
  stage.WritePlan();
  // plan-0002: finished; plan-0003: not a plan; plan-0004: unfinished.
  binaryUpdatePlan done = stage.plan;
  done.Phase = std::string(kPhaseComplete);
  ASSERT_TRUE(writeUpdateJSON(JoinPath(stage.staging, "plan-0002.json"), done));
  testing::WriteFile(JoinPath(stage.staging, "plan-0003.json"), "{\"Target\":");
  binaryUpdatePlan later = stage.plan;
  later.Phase = std::string(kPhasePrepared);
  ASSERT_TRUE(writeUpdateJSON(JoinPath(stage.staging, "plan-0004.json"), later));

  FakeService svc{stage};
  std::vector<std::string> recovered;
  Status st = recoverUpdatePlans(
      Context::Background(), stage.staging,
      [&](const binaryUpdatePlan&) { return svc.Ops(); },
      [&](const std::string& path) {
        recovered.push_back(path);
        return decodeUpdatePlanFile(path, true);
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(recovered, (std::vector<std::string>{stage.planPath, JoinPath(stage.staging, "plan-0002.json"),
                                                 JoinPath(stage.staging, "plan-0003.json")}));
  EXPECT_EQ(stage.Phase(), "rolled_back");
  EXPECT_EQ(svc.calls, kRollbackCalls);
  auto untouched = decodeUpdatePlanFile(JoinPath(stage.staging, "plan-0004.json"), true);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->Phase, "prepared");
}

TEST(RecoverPlans, NothingToDoChangesNothing) {
  for (const bool finishedPlans : {false, true}) {
    Stage stage;
    if (finishedPlans) {
      stage.plan.Phase = std::string(kPhaseRolledBack);
      stage.WritePlan();
    } else {
      ASSERT_TRUE(RemoveFile(stage.planPath));
    }
    FakeService svc{stage};
    Status st = recoverUpdatePlans(
        Context::Background(), stage.staging, [&](const binaryUpdatePlan&) { return svc.Ops(); },
        [&](const std::string& path) { return decodeUpdatePlanFile(path, true); });
    EXPECT_TRUE(st);
    EXPECT_TRUE(svc.calls.empty());
    EXPECT_EQ(Holds(stage.target), "previous");
    EXPECT_FALSE(LinkInfo(stage.resultPath));
  }
  // No staging folder at all.
  testing::TempDir dir;
  EXPECT_TRUE(recoverUpdatePlans(
      Context::Background(), dir.Join(".updates"), [](const binaryUpdatePlan&) { return UpdateOperations{}; },
      [](const std::string& path) { return decodeUpdatePlanFile(path, true); }));
}

// ---- a helper killed at any moment ----------------------------------------------------

constexpr char kKillRootEnv[] = "SC_UPDATE_KILL_ROOT";
constexpr char kKillAtEnv[] = "SC_UPDATE_KILL_AT";
constexpr char kKillBrokenEnv[] = "SC_UPDATE_KILL_BROKEN";

// The child: the helper's run over the parent's installation, killed (the
// process ends at once, nothing cleaned up) at the point it was given:
// before or after an operation, or at the n-th flush of a file move or
// replacement ("flush#n"), which is where a power cut would cut it.
TEST(UpdateKillChild, RunsTheHelperUntilItsKillPoint) {
  const char* root = std::getenv(kKillRootEnv);
  const char* at = std::getenv(kKillAtEnv);
  if (!root || !at) GTEST_SKIP() << "runs only as the child process of the update kill tests";
  Stage stage(root);
  FakeService svc{stage};
  svc.persistent = true;
  svc.Load();
  svc.killAt = at;
  if (std::getenv(kKillBrokenEnv)) svc.broken.insert(std::string(kNew));
  int flushes = 0;
  SetFlushObserverForTesting([&](const std::string&) { svc.MaybeDie("flush#" + std::to_string(++flushes)); });
  (void)applyBinaryUpdate(Context::Background(), stage.planPath, svc.Ops(), stage.plan);
  SetFlushObserverForTesting(nullptr);
  testing::ReportToParent("finished");
}

TEST(UpdateKill, TheRecoveryFinishesAHelperKilledAtAnyMoment) {
  std::vector<std::string> healthy, broken;
  for (const char* op : {"stop#1", "replace#1", "start#1", "health#1"})
    for (const char* when : {"before ", "after "}) healthy.push_back(std::string(when) + op);
  for (const char* op : {"stop#2", "restore#1", "start#2", "health#2"})
    for (const char* when : {"before ", "after "}) broken.push_back(std::string(when) + op);
  for (int i = 1; i <= 14; ++i) {
    healthy.push_back("flush#" + std::to_string(i));
    broken.push_back("flush#" + std::to_string(i));
  }
  for (const bool newBroken : {false, true}) {
    for (const std::string& point : newBroken ? broken : healthy) {
      SCOPED_TRACE((newBroken ? "broken release, " : "healthy release, ") + point);
      Stage stage;
      {
        FakeService initial{stage};
        initial.persistent = true;
        initial.Save();
      }
      std::vector<std::pair<std::string, std::string>> env = {{kKillRootEnv, stage.root}, {kKillAtEnv, point}};
      if (newBroken) env.emplace_back(kKillBrokenEnv, "1");
      testing::SelfChild child("UpdateKillChild.*", env);
      ASSERT_TRUE(child.started());
      auto report = child.NextReport();
      ASSERT_TRUE(report) << child.Output();
      child.Wait();
      // A flush that a shorter run never reaches: the run finished.
      if (*report == "finished") {
        EXPECT_TRUE(point.starts_with("flush#")) << child.Output();
      } else {
        EXPECT_EQ(*report, "killed " + point);
      }

      FakeService svc{stage};
      svc.persistent = true;
      svc.Load();
      if (newBroken) svc.broken.insert(std::string(kNew));
      Status st = recoverUpdatePlans(
          Context::Background(), stage.staging, [&](const binaryUpdatePlan&) { return svc.Ops(); },
          [&](const std::string& path) { return decodeUpdatePlanFile(path, true); });
      ASSERT_TRUE(st) << st.error().text();

      // One whole executable is installed, and it is what runs.
      const std::string installed = Holds(stage.target);
      EXPECT_TRUE(installed == "previous" || installed == "new") << installed;
      EXPECT_TRUE(svc.running);
      EXPECT_EQ(svc.runningBuild, Read(stage.target));
      if (newBroken) {
        EXPECT_EQ(installed, "previous");
      }
      // The plan is finished, and the result file tells the same.
      const std::string phase = stage.Phase();
      EXPECT_EQ(phase, installed == "new" ? "complete" : "rolled_back");
      auto result = readUpdateResult(stage.resultPath);
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_TRUE(Agree(phase, result->State));
      // Nothing is left that a later recovery would take up again.
      FakeService again{stage};
      again.persistent = true;
      again.Load();
      ASSERT_TRUE(recoverUpdatePlans(
          Context::Background(), stage.staging, [&](const binaryUpdatePlan&) { return again.Ops(); },
          [&](const std::string& path) { return decodeUpdatePlanFile(path, true); }));
      EXPECT_TRUE(again.calls.empty());
    }
  }
}

}  // namespace
}  // namespace sc::app
