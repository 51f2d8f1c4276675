// Reading a plan back for the helper and the recovery, the roles' argument
// rules, and the wait of the service stop, against a stand-in service.
#include <gtest/gtest.h>

#include "app/update.h"
#include "base/crypto.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/path_links.h"
#include "platform/paths.h"
#include "testing/collector_binary.h"
#include "testing/links.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace sc::app {
namespace {

using namespace std::chrono_literals;

// A staged update in a temporary folder whose plan passes every check, so that a case can break
// one thing and know what caused the refusal. The members are initialized in the order they are
// declared and each path is built from the one before it, so `dir` has to stay first and
// `planPath` after `staging`.
struct PlanStage {
  testing::TempDir dir;
  std::string target = dir.Join(std::string(UpdateExecutableName()));
  std::string staging = UpdateStagingFolder(target);
  std::string planPath = JoinPath(staging, "plan-0001.json");
  binaryUpdatePlan plan;

  PlanStage() {
    // Makes the candidate's folder but neither executable. The valid case still reads back, so
    // reading a plan doesn't need those files to exist.
    EXPECT_TRUE(MakeDirectories(JoinPath(staging, "candidate-0001"), 0700));
    plan.Target = target;
    plan.Candidate = JoinPath(JoinPath(staging, "candidate-0001"), std::string(UpdateExecutableName()));
    plan.Backup = updatePlanBackupPath(planPath);
    plan.Version = "v0.15.0";
    plan.PreviousVersion = "v0.14.3";
    plan.SHA256 = std::string(64, 'a');
    // Upper case on purpose: together with the lower-case digest above, the valid case shows that
    // hex digits of either case are accepted.
    plan.PreviousSHA256 = std::string(64, 'B');
    plan.Size = 1000;
    plan.Listen = "127.0.0.1:8766";
    plan.Phase = "prepared";
  }
};

// One way to spoil a plan or its file. `change` edits the plan that gets written; `after` rewrites
// the file with text that the plan writer would not produce itself.
struct PlanCase {
  std::string name;
  std::function<void(PlanStage&)> change;  // of the plan before it is written
  std::function<void(PlanStage&)> after;   // of the files after it was written
  Error want;                              // empty: some decoding error; none when `ok`
  bool ok = false;
};

// Each case writes its plan, damages the file if asked, and reads it back for the same target and
// listen address.
TEST(ReadUpdatePlan, ChecksThePlanAgainstTheInstalledService) {
  // Windows paths match without regard to case, so the upper-cased target is accepted there and is
  // a mismatch elsewhere.
  const bool windows = NativeUpdatePathStyle() == UpdatePathStyle::kWindows;
  // The size cases sit on both sides of the limits: 0 and 268435457 are refused, while 268435456
  // (256 MiB exactly) is accepted.
  const std::vector<PlanCase> cases = {
      {"valid", nullptr, nullptr, {}, true},
      {"target_in_other_case",
       [](PlanStage& s) {
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values, which a plain char can hold for non-ASCII bytes in the path.
         for (char& c : s.plan.Target) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       nullptr, windows ? Error() : errUpdatePlanMismatch, windows},
      {"other_target", [](PlanStage& s) { s.plan.Target += ".old"; }, nullptr, errUpdatePlanMismatch},
      {"other_listen", [](PlanStage& s) { s.plan.Listen = "127.0.0.1:8767"; }, nullptr, errUpdatePlanMismatch},
      {"digest_63_digits", [](PlanStage& s) { s.plan.SHA256.pop_back(); }, nullptr, errUpdatePlanMismatch},
      {"previous_digest_not_hex", [](PlanStage& s) { s.plan.PreviousSHA256[0] = 'g'; }, nullptr,
       errUpdatePlanMismatch},
      {"size_0", [](PlanStage& s) { s.plan.Size = 0; }, nullptr, errUpdatePlanMismatch},
      {"size_over_256_mib", [](PlanStage& s) { s.plan.Size = (int64_t{256} << 20) + 1; }, nullptr,
       errUpdatePlanMismatch},
      {"size_256_mib", [](PlanStage& s) { s.plan.Size = int64_t{256} << 20; }, nullptr, {}, true},
      {"no_version", [](PlanStage& s) { s.plan.Version.clear(); }, nullptr, errUpdatePlanMismatch},
      {"no_previous_version", [](PlanStage& s) { s.plan.PreviousVersion.clear(); }, nullptr, errUpdatePlanMismatch},
      {"candidate_outside", [](PlanStage& s) { s.plan.Candidate = s.dir.Join("elsewhere.exe"); }, nullptr,
       errUpdatePathOutside},
      {"backup_is_the_staging_folder", [](PlanStage& s) { s.plan.Backup = s.staging; }, nullptr,
       errUpdatePathOutside},
      {"text_after_the_plan", nullptr,
       [](PlanStage& s) { testing::WriteFile(s.planPath, json::Encode(s.plan) + " {}"); }, errUpdatePlanMismatch},
      {"unknown_key", nullptr,
       [](PlanStage& s) {
         std::string text = json::Encode(s.plan);
         // Position 1 is just after the opening brace, so the text stays well-formed JSON and only
         // the unknown key can cause the refusal.
         text.insert(1, "\"Extra\":1,");
         testing::WriteFile(s.planPath, text);
       },
       {}},
      {"too_large", nullptr,
       [](PlanStage& s) {
         std::string text = json::Encode(s.plan);
         // The padding goes before the closing brace, where JSON allows spaces. The plan's own
         // text comes on top of kMaxUpdatePlanBytes spaces, so the file exceeds the limit while
         // still being valid JSON.
         text.insert(text.size() - 1, std::string(kMaxUpdatePlanBytes, ' '));
         testing::WriteFile(s.planPath, text);
       },
       {}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stage for each case, so no change or damaged file carries over to the next.
    PlanStage s;
    if (c.change) c.change(s);
    ASSERT_TRUE(writeUpdateJSON(s.planPath, s.plan));
    if (c.after) c.after(s);
    // Passes the stage's own target and a fixed address, not the plan's fields, which the case may
    // have changed.
    auto read = readUpdatePlanFor(s.planPath, s.target, "127.0.0.1:8766");
    if (c.ok) {
      ASSERT_TRUE(read) << read.error().text();
      // Compared with the changed plan, so a target accepted in another case must come back as it
      // was written.
      EXPECT_EQ(*read, s.plan);
      continue;
    }
    ASSERT_FALSE(read);
    if (c.want) {
      EXPECT_TRUE(Is(read.error(), c.want)) << read.error().text();
    } else {
      // A file that can't be decoded has to stay distinguishable from a well-formed plan that
      // doesn't fit the service.
      EXPECT_FALSE(Is(read.error(), errUpdatePlanMismatch)) << read.error().text();
    }
  }
}

TEST(ReadUpdatePlan, RefusesAPlanOutsideTheStagingFolderOrReachedThroughALink) {
  PlanStage s;
  ASSERT_TRUE(writeUpdateJSON(s.planPath, s.plan));
  // A plan beside the executable, not in its staging folder.
  const std::string outside = s.dir.Join("plan-0001.json");
  // The same plan that is valid in the staging folder, so only its location can be the reason for
  // the refusal.
  ASSERT_TRUE(writeUpdateJSON(outside, s.plan));
  auto read = readUpdatePlanFor(outside, s.target, s.plan.Listen);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), errUpdatePathOutside));

  // The candidate's folder is a link to a folder elsewhere.
  const std::string elsewhere = s.dir.Join("elsewhere");
  ASSERT_TRUE(MakeDirectories(elsewhere, 0700));
  testing::ScopedLink link(elsewhere, JoinPath(s.staging, "candidate-link"));
  // Skips where links can't be made; the check of the plan's location has already run by then.
  if (!link.made()) GTEST_SKIP() << link.made().message();
  // By its text this path lies inside the staging folder, so comparing names alone would accept
  // it; the link has to be noticed on disk.
  s.plan.Candidate = JoinPath(JoinPath(s.staging, "candidate-link"), std::string(UpdateExecutableName()));
  ASSERT_TRUE(writeUpdateJSON(s.planPath, s.plan));
  read = readUpdatePlanFor(s.planPath, s.target, s.plan.Listen);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), errPathThroughLink)) << read.error().text();

  // The candidate file itself is a link. (Wine reports a link to a file
  // made by the host as a regular file.)
  if (testing::UnderWine()) return;
  const std::string file = s.dir.Join("file.exe");
  testing::WriteFile(file, "bytes");
  // Here the folder is a real one and only the last part of the path is a link.
  testing::ScopedLink fileLink(file, JoinPath(JoinPath(s.staging, "candidate-0001"), "linked.exe"));
  // A failure and not a skip, since making a link has already worked above.
  ASSERT_TRUE(fileLink.made());
  s.plan.Candidate = JoinPath(JoinPath(s.staging, "candidate-0001"), "linked.exe");
  ASSERT_TRUE(writeUpdateJSON(s.planPath, s.plan));
  read = readUpdatePlanFor(s.planPath, s.target, s.plan.Listen);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), errPathThroughLink)) << read.error().text();
}

TEST(UpdateRoles, RefuseArgumentsTheyDoNotTake) {
  // In turn: nothing, the flag without a value, an empty value, one argument too many, an unknown
  // flag, and a path without its flag.
  for (const Args& args : std::vector<Args>{{}, {"-plan"}, {"-plan", ""}, {"-plan", "p.json", "extra"},
                                            {"-other", "x"}, {"p.json"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Status st = runUpdateHelper(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), errUpdateHelperArguments);
    EXPECT_EQ(st.error().text(), "invalid update helper arguments");
  }
  Status st = runUpdateRecovery({"now"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "update recovery takes no arguments");
}

// A service whose state follows a script: each status query takes the
// next state (the last one stays).
class ScriptedService final : public service::Service {
 public:
  explicit ScriptedService(std::vector<service::State> states) : states_(std::move(states)) {}
  const std::string& Name() const override { return name_; }
  Status Start() override { return Fail("not here"); }
  // Only records the control. The state moves on with the queries, not with the stop request.
  Status Control(uint32_t control) override {
    controls.push_back(control);
    return Ok();
  }
  Result<service::StatusInfo> QueryStatus() override {
    // With two states, queries 0, 1 and 2 read indexes 0, 1 and 1. The script must hold at least
    // one state.
    const service::State s = states_[std::min(queries, states_.size() - 1)];
    ++queries;
    return service::StatusInfo{s, 0, 0};
  }
  Result<std::string> QueryCommandLine() override { return Fail("not here"); }
  Status SetFailureActions(const service::FailureActionsRecord&) override { return Fail("not here"); }
  Status SetFailureActionsFlag(bool) override { return Fail("not here"); }
  Result<service::FailureActionsRecord> QueryFailureActions() override { return Fail("not here"); }
  Status Delete() override { return Fail("not here"); }

  std::vector<uint32_t> controls;
  size_t queries = 0;

 private:
  std::string name_ = "KorvalSiteCollector";
  std::vector<service::State> states_;
};

TEST(StopCollectorService, SendsOneStopAndWaitsForTheStoppedState) {
  using service::State;
  struct Case {
    std::string name;
    std::vector<State> states;
    std::vector<uint32_t> controls;
    bool ok;
  };
  // Control 1 is Windows' SERVICE_CONTROL_STOP. It is expected only when the first state is
  // running; a service already stopped or stopping must get none.
  const std::vector<Case> cases = {
      {"already_stopped", {State::kStopped}, {}, true},
      {"running", {State::kRunning, State::kStopPending, State::kStopPending, State::kStopped}, {1}, true},
      {"already_stopping", {State::kStopPending, State::kStopped}, {}, true},
      {"never_stops", {State::kRunning, State::kStopPending}, {1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService svc(c.states);
    // The caller's deadline cuts the 35 s wait short.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    Status st = stopCollectorService(ctx, svc);
    // Checked for the timeout too: a service that stays in stop-pending must not be sent a second
    // stop.
    EXPECT_EQ(svc.controls, c.controls);
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      // Running out of the caller's time must give the stop's own timeout error, not the
      // context's.
      EXPECT_EQ(st.error(), errCollectorStopTimeout);
    }
  }
}

}  // namespace
}  // namespace sc::app
