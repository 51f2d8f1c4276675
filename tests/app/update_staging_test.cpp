// The start-up decision that installs the update applier, the launch of
// the update helper (a real child process: a harmless stand-in program
// copied as the helper), and the clean-up of the staging folder, over real
// files, links and modification times.
#include <algorithm>

#include <gtest/gtest.h>

#include "app/build_info.h"
#include "app/update.h"
#include "base/crypto.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/path_links.h"
#include "platform/paths.h"
#include "testing/collector_binary.h"
#include "testing/links.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/wine.h"

namespace sc::app {
namespace {

using namespace std::chrono_literals;

// A fixed present, handed to the clean-up as its clock. File times are set relative to it, so the
// ages under test do not depend on when the tests run.
const Time kNow = Time::FromUnix(1797000000);
constexpr Duration kDay = 24h;

// A failed read becomes the text "<missing>" rather than a test failure, so callers can compare
// the result directly or poll until the file can be read.
std::string Read(const std::string& path) {
  auto text = ReadFileAtMost(path, 1 << 20);
  return text ? *text : "<missing>";
}

// LinkInfo reports a link itself and not what it leads to, as the link test below relies on. A
// path it gives no information for counts as absent.
bool Exists(const std::string& path) { return LinkInfo(path).has_value(); }

// A folder that cannot be listed gives an empty list, the same as an empty folder. The order is
// the one ListFolder returns.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  if (auto entries = ListFolder(folder))
    for (const FolderEntry& e : *entries) out.push_back(e.name);
  return out;
}

// ---- clean-up ------------------------------------------------------------------------

// One plan with every file that belongs to it.
struct PlanFiles {
  // The backup and helper paths are derived from the plan's path, the failed path from the plan's
  // contents, and the candidate lies inside candidateFolder.
  std::string plan, candidateFolder, candidate, backup, failed, helper;
  std::vector<std::string> All() const { return {plan, candidateFolder, candidate, backup, failed, helper}; }
};

// Writes a whole plan to disk and returns its paths. The order matters: contents are written first
// and modification times set afterwards, because writing a file, or creating one in a folder,
// renews the time. Only the plan file gets `modified`; it is the age by which finished plans are
// ranked.
PlanFiles MakePlan(const std::string& staging, const std::string& name, std::string_view phase, const Time& modified) {
  PlanFiles f;
  f.plan = JoinPath(staging, "plan-" + name + ".json");
  f.candidateFolder = JoinPath(staging, "candidate-" + name);
  f.candidate = JoinPath(f.candidateFolder, std::string(UpdateExecutableName()));
  f.backup = updatePlanBackupPath(f.plan);
  f.helper = updatePlanHelperPath(f.plan);
  EXPECT_TRUE(MakeDirectories(f.candidateFolder, 0700));
  binaryUpdatePlan plan;
  // No file of this name is created: the clean-up tests check the staging artifacts, not the
  // installed program.
  plan.Target = "installed";
  plan.Candidate = f.candidate;
  plan.Backup = f.backup;
  plan.Version = "v0.15.0";
  plan.Phase = std::string(phase);
  // Takes the plan record rather than its path, so it is called once the fields are filled in.
  f.failed = updateFailedBackupPath(plan);
  for (const std::string& file : {f.candidate, f.backup, f.failed, f.helper}) testing::WriteFile(file, "bytes");
  EXPECT_TRUE(writeUpdateJSON(f.plan, plan));
  // Must follow the write above, which would otherwise leave the plan with the real current time
  // instead of the age the test chose.
  EXPECT_TRUE(SetModificationTime(f.plan, modified));
  // The download folder is old: only its plan keeps it.
  EXPECT_TRUE(SetModificationTime(f.candidateFolder, kNow.Add(-30 * kDay)));
  return f;
}

TEST(UpdateCleanup, KeepsTheTwoNewestFinishedPlansAndNeverTouchesUnfinishedOnes) {
  testing::TempDir dir;
  const std::string staging = dir.Join(".updates");
  ASSERT_TRUE(MakeDirectories(staging, 0700));
  // Name order differs from age order: the age decides.
  const PlanFiles oldest = MakePlan(staging, "c", kPhaseComplete, kNow.Add(-3h));
  // Complete, rolled back and failed all count as finished. By age the order is b (1h), a (2h), c
  // (3h), so with two kept, c is the one to go.
  const PlanFiles middle = MakePlan(staging, "a", kPhaseRolledBack, kNow.Add(-2h));
  const PlanFiles newest = MakePlan(staging, "b", kPhaseFailed, kNow.Add(-1h));
  // Older than all of them, but unfinished: a recovery still needs it.
  const PlanFiles unfinished = MakePlan(staging, "d", kPhaseInstalled, kNow.Add(-90 * kDay));
  // A file that nobody's plan names stays.
  testing::WriteFile(JoinPath(staging, "update-result.json"), "{}");

  cleanupUpdateArtifacts(staging, kNow);

  // Everything of the dropped plan must go: the plan file, the download folder with its contents,
  // both backups and the helper.
  for (const std::string& path : oldest.All()) EXPECT_FALSE(Exists(path)) << path;
  for (const PlanFiles* kept : {&middle, &newest, &unfinished})
    for (const std::string& path : kept->All()) EXPECT_TRUE(Exists(path)) << path;
  EXPECT_TRUE(Exists(JoinPath(staging, "update-result.json")));

  // Run again: nothing more goes.
  cleanupUpdateArtifacts(staging, kNow);
  // Two finished plans are left after the first run, which is just the number kept, so a second
  // run has no third one to drop.
  for (const PlanFiles* kept : {&middle, &newest, &unfinished})
    for (const std::string& path : kept->All()) EXPECT_TRUE(Exists(path)) << path;
}

TEST(UpdateCleanup, AbandonedDownloadsGoAfterSevenDays) {
  testing::TempDir dir;
  const std::string staging = dir.Join(".updates");
  ASSERT_TRUE(MakeDirectories(staging, 0700));
  struct Case {
    std::string name;
    // How long before kNow the folder was last modified.
    Duration age;
    bool survives;
  };
  // The cases close in on the limit from both sides: seven days less one second survives, exactly
  // seven days does not. The age is therefore compared with "at least", not "more than".
  const std::vector<Case> cases = {
      {"candidate-fresh", 0s, true},
      {"candidate-six-days", 6 * kDay, true},
      {"candidate-almost-seven", 7 * kDay - 1s, true},
      {"candidate-seven-days", 7 * kDay, false},
      {"candidate-month", 30 * kDay, false},
  };
  for (const Case& c : cases) {
    const std::string folder = JoinPath(staging, c.name);
    ASSERT_TRUE(MakeDirectories(folder, 0700));
    testing::WriteFile(JoinPath(folder, std::string(UpdateExecutableName())), "bytes");
    // Set after the file is written into the folder, since creating an entry renews the folder's
    // own modification time and would make every case look fresh.
    ASSERT_TRUE(SetModificationTime(folder, kNow.Add(-c.age)));
  }
  // Named by a kept finished plan and by an unfinished one: both stay
  // however old.
  const PlanFiles kept = MakePlan(staging, "kept", kPhaseComplete, kNow);
  // Prepared is an unfinished phase. MakePlan dates both download folders 30 days back, so by age
  // alone they would be removed; only the plans naming them keep them.
  const PlanFiles open = MakePlan(staging, "open", kPhasePrepared, kNow);
  // Not a download folder: never removed by age.
  const std::string other = JoinPath(staging, "other");
  ASSERT_TRUE(MakeDirectories(other, 0700));
  // As old as the removed "candidate-month", so only the missing "candidate-" prefix can explain
  // why it survives.
  ASSERT_TRUE(SetModificationTime(other, kNow.Add(-30 * kDay)));

  cleanupUpdateArtifacts(staging, kNow);

  // Looks at the folder itself, so a removed case means the folder went together with the file in
  // it.
  for (const Case& c : cases) EXPECT_EQ(Exists(JoinPath(staging, c.name)), c.survives) << c.name;
  EXPECT_TRUE(Exists(kept.candidate));
  EXPECT_TRUE(Exists(open.candidate));
  EXPECT_TRUE(Exists(other));
}

// Covers both kinds of entry the clean-up acts on, a download folder and a plan, each replaced by
// a link. Neither the link nor anything behind it may be removed.
TEST(UpdateCleanup, NeverFollowsOrRemovesALink) {
  testing::TempDir dir;
  const std::string staging = dir.Join(".updates");
  ASSERT_TRUE(MakeDirectories(staging, 0700));
  // Outside the staging folder: an old folder with a file, reached
  // through a link named like a download folder.
  const std::string outside = dir.Join("outside");
  ASSERT_TRUE(MakeDirectories(outside, 0700));
  testing::WriteFile(JoinPath(outside, "keep"), "bytes");
  // The target is well past the seven-day limit, so a clean-up that judged the link by its
  // target's age would want to remove it.
  ASSERT_TRUE(SetModificationTime(outside, kNow.Add(-30 * kDay)));
  testing::ScopedLink link(outside, JoinPath(staging, "candidate-link"));
  // Where the system does not let the test create links there is nothing to check, so the test is
  // skipped and not failed.
  if (!link.made()) GTEST_SKIP() << link.made().message();
  // A finished plan reached through a link, and older finished plans
  // that name files through that link: ignored, so nothing of theirs goes.
  const std::string elsewhere = dir.Join("elsewhere");
  ASSERT_TRUE(MakeDirectories(elsewhere, 0700));
  // The plan is complete and consistent in its own folder; the link in the staging folder is the
  // only way from there to it.
  const PlanFiles linkedPlan = MakePlan(elsewhere, "x", kPhaseComplete, kNow.Add(-5h));
  testing::ScopedLink planLink(linkedPlan.plan, JoinPath(staging, "plan-x.json"));
  ASSERT_TRUE(planLink.made()) << planLink.made().message();
  // Wine reports a link to a file made by the host as a regular file, not
  // as a reparse point: only the folder link can be judged there.
  const bool fileLinks = !testing::UnderWine();
  // Three finished plans, all newer than the linked one. If the linked plan were counted it would
  // rank fourth, at 5h against 1h, and fall outside the two that are kept, so its survival shows
  // that it was ignored.
  for (const std::string name : {"n1", "n2", "n3"}) MakePlan(staging, name, kPhaseComplete, kNow.Add(-1h));

  cleanupUpdateArtifacts(staging, kNow);

  EXPECT_EQ(LinkInfo(JoinPath(staging, "candidate-link"))->kind, EntryKind::kLink);
  // Read through the real path, so this checks the contents behind the link independently of the
  // link itself.
  EXPECT_EQ(Read(JoinPath(outside, "keep")), "bytes");
  if (fileLinks) {
    EXPECT_EQ(LinkInfo(JoinPath(staging, "plan-x.json"))->kind, EntryKind::kLink);
    for (const std::string& path : linkedPlan.All()) EXPECT_TRUE(Exists(path)) << path;
  }
}

TEST(UpdateCleanup, APlanNamingFilesOutsideTheStagingFolderIsIgnored) {
  testing::TempDir dir;
  const std::string staging = dir.Join(".updates");
  ASSERT_TRUE(MakeDirectories(staging, 0700));
  const std::string precious = dir.Join("precious.exe");
  testing::WriteFile(precious, "bytes");
  // Three finished plans; the oldest names a file outside as its backup.
  PlanFiles outsider = MakePlan(staging, "a", kPhaseComplete, kNow.Add(-3h));
  // Reads back the plan MakePlan wrote, so that only the backup path changes and all else in it
  // stays valid.
  auto plan = decodeUpdatePlanFile(outsider.plan, true);
  ASSERT_TRUE(plan);
  plan->Backup = precious;
  ASSERT_TRUE(writeUpdateJSON(outsider.plan, *plan));
  // The rewrite renewed the file's time. Setting it back to 3h makes this plan the oldest of
  // three, the one that would be removed if its paths were acceptable.
  ASSERT_TRUE(SetModificationTime(outsider.plan, kNow.Add(-3h)));
  MakePlan(staging, "b", kPhaseComplete, kNow.Add(-2h));
  MakePlan(staging, "c", kPhaseComplete, kNow.Add(-1h));

  cleanupUpdateArtifacts(staging, kNow);
  // The file a trusting clean-up would have deleted as the plan's backup.
  EXPECT_TRUE(Exists(precious));
  // The plan and its files stay; its download folder, which no readable
  // plan names any more, goes by its age.
  for (const std::string& path : {outsider.plan, outsider.backup, outsider.failed, outsider.helper})
    EXPECT_TRUE(Exists(path)) << path;
  // MakePlan dated this folder 30 days back. An ignored plan protects nothing, so the folder is
  // treated like any abandoned download over seven days old.
  EXPECT_FALSE(Exists(outsider.candidateFolder));
}

// ---- launch --------------------------------------------------------------------------

// The stand-in helper program of this build, beside the test program.
std::string StubProgram() {
  auto self = ExecutablePath();
  EXPECT_TRUE(self);
  const bool exe = UpdateExecutableName().ends_with(".exe");
  return JoinPath(updateFolderOf(*self), exe ? "update-helper-stub.exe" : "update-helper-stub");
}

// An installation: the running executable (a copy of `program`), its
// staging folder and one verified download in it.
struct Installation {
  // The members below are initialised in the order they are declared, each from the one before:
  // the folder, the executable in it, the staging folder derived from that, then the download
  // folder. Reordering them would use a member before it is built. `dir` also comes first so that
  // it is destroyed last.
  testing::TempDir dir;
  std::string executable = dir.Join(std::string(UpdateExecutableName()));
  std::string staging = UpdateStagingFolder(executable);
  std::string candidateFolder = JoinPath(staging, "candidate-0001");
  UpdateCandidate candidate;
  options opts;

  explicit Installation(const std::string& programBytes) {
    testing::WriteFile(executable, programBytes);
    EXPECT_TRUE(MakeDirectories(candidateFolder, 0700));
    const std::string bytes = "new release " + std::string(300, 'n');
    candidate.Version = "v0.15.0";
    candidate.ExecutablePath = JoinPath(candidateFolder, std::string(UpdateExecutableName()));
    testing::WriteFile(candidate.ExecutablePath, bytes);
    // Digest and size are taken from the very bytes written (12 + 300 = 312), so the candidate
    // passes verification until a test alters one of them.
    candidate.SHA256 = HexEncode(SHA256Sum(bytes));
    candidate.Size = static_cast<int64_t>(bytes.size());
    opts.dataDir = dir.Join("data");
    opts.listen = "127.0.0.1:18766";
  }
};

TEST(UpdateLaunch, StartsTheHelperCopyAndLeavesItThePlan) {
  // The bytes are kept to install them now and to compare the helper copy and its digest later.
  const std::string program = Read(StubProgram());
  ASSERT_NE(program, "<missing>") << StubProgram();
  Installation inst(program);
  const std::string report = inst.dir.Join("report");
  // Set in this process before the launch, so that the child inherits it and knows where to write
  // its report.
  testing::ScopedEnv env("SC_UPDATE_STUB_REPORT", report);

  ASSERT_TRUE(launchUpdateHelper(Context::Background(), inst.staging, inst.executable, inst.opts, inst.candidate));

  // Readable, not only there: under Wine a file just renamed into place can
  // be seen a moment before it can be opened.
  ASSERT_TRUE(testing::WaitUntil([&] { return Read(report) != "<missing>"; }, "the helper reports its start"));
  // Exactly three entries: the download folder, the plan and the helper. A leftover temporary file
  // or an early backup would raise the count.
  const std::vector<std::string> names = Names(inst.staging);
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "candidate-0001");
  // Plan and helper share a stem, so they are told apart by their endings and not by their place
  // in the listing.
  const std::string planName = names[1].ends_with(".json") ? names[1] : names[2];
  const std::string helperName = names[1].ends_with(".exe") ? names[1] : names[2];
  ASSERT_TRUE(planName.starts_with("plan-") && planName.ends_with(".json")) << planName;
  // Cuts the five characters of "plan-" and the five of ".json". For "plan-ab12.json", 14
  // characters long, that is substr(5, 4), which gives "ab12".
  const std::string random = planName.substr(5, planName.size() - 10);
  EXPECT_FALSE(random.empty());
  // The helper carries the plan's random part, so each can be found from the other. The ".exe"
  // ending is expected on every system, whatever the installed executable is called.
  EXPECT_EQ(helperName, "plan-" + random + ".exe");
  const std::string planPath = JoinPath(inst.staging, planName);

  // The helper got exactly its role and the plan.
  EXPECT_EQ(Read(report), "update-helper\n-plan\n" + planPath + "\n");
  // The helper is a copy of the installed executable, not of the downloaded release.
  EXPECT_EQ(Read(JoinPath(inst.staging, helperName)), program);

  auto plan = decodeUpdatePlanFile(planPath, true);
  ASSERT_TRUE(plan) << plan.error().text();
  // Fields not set here keep their defaults, so the comparison of whole records also catches a
  // value the launch was not expected to write.
  binaryUpdatePlan want;
  want.Target = inst.executable;
  want.Candidate = inst.candidate.ExecutablePath;
  want.Backup = JoinPath(inst.staging, "plan-" + random + ".previous.exe");
  want.Version = "v0.15.0";
  want.PreviousVersion = kVersion;
  want.SHA256 = inst.candidate.SHA256;
  want.PreviousSHA256 = HexEncode(SHA256Sum(program));
  want.Size = inst.candidate.Size;
  want.Listen = "127.0.0.1:18766";
  want.Phase = "prepared";
  EXPECT_EQ(*plan, want);
  // The plan's keys are exactly the field names.
  EXPECT_EQ(Read(planPath).substr(0, 11), "{\"Target\":\"");
}

TEST(UpdateLaunch, AFailedStartLeavesNeitherPlanNorHelper) {
  // Not a program at all: the system refuses to start it.
  Installation inst("this is not a program\n");
  Status st = launchUpdateHelper(Context::Background(), inst.staging, inst.executable, inst.opts, inst.candidate);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errUpdateHelperStart)) << st.error().text();
  // The text is fixed: it does not carry the system's own reason for the refusal.
  EXPECT_EQ(st.error().text(), "could not start protected update helper");
  // The verified download is all that remains.
  EXPECT_EQ(Names(inst.staging), std::vector<std::string>{"candidate-0001"});
}

// Each case starts from a valid installation and spoils one property of the candidate, so the
// error can be traced to that property. In every case the staging folder must end up holding only
// the download.
TEST(UpdateLaunch, RefusesACandidateThatIsNotTheVerifiedDownload) {
  struct Case {
    std::string name;
    std::function<void(Installation&)> change;
    Error want;
  };
  // "outside" names a file that exists but lies beside the staging folder, not in it. "digest"
  // swaps the first character for one that surely differs. "size" claims 313 bytes for a file of
  // 312 whose digest is right, so the size is checked in its own right.
  const std::vector<Case> cases = {
      {"outside", [](Installation& i) { i.candidate.ExecutablePath = i.executable; }, errUpdatePathOutside},
      {"digest", [](Installation& i) { i.candidate.SHA256[0] = i.candidate.SHA256[0] == 'a' ? 'b' : 'a'; },
       errUpdateVerification},
      {"size", [](Installation& i) { i.candidate.Size += 1; }, errUpdateVerification},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst("program");
    c.change(inst);
    Status st = launchUpdateHelper(Context::Background(), inst.staging, inst.executable, inst.opts, inst.candidate);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), c.want)) << st.error().text();
    EXPECT_EQ(Names(inst.staging), std::vector<std::string>{"candidate-0001"});
  }
  Installation inst("program");
  // The context is cancelled before the call and the candidate is valid, so cancellation is the
  // only reason to refuse. Nothing may have been written by then.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Status st = launchUpdateHelper(ctx, inst.staging, inst.executable, inst.opts, inst.candidate);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errCanceled));
  EXPECT_EQ(Names(inst.staging), std::vector<std::string>{"candidate-0001"});
}

// ---- the start-up decision -----------------------------------------------------------

// The installed service as the decision sees it: its command line.
class InstalledService final : public service::Service {
 public:
  explicit InstalledService(std::string line) : line_(std::move(line)) {}
  const std::string& Name() const override { return name_; }
  Status Start() override { return Fail("not here"); }
  Status Control(uint32_t) override { return Fail("not here"); }
  Result<service::StatusInfo> QueryStatus() override { return Fail("not here"); }
  Result<std::string> QueryCommandLine() override { return line_; }
  Status SetFailureActions(const service::FailureActionsRecord&) override { return Fail("not here"); }
  Status SetFailureActionsFlag(bool) override { return Fail("not here"); }
  Result<service::FailureActionsRecord> QueryFailureActions() override { return Fail("not here"); }
  Status Delete() override { return Fail("not here"); }

 private:
  // Kept as a member because Name() returns a reference, which must outlive the call.
  std::string name_ = "KorvalSiteCollector";
  std::string line_;
};

// Builds the line with the service code's own record builder, so quoting and spacing match what
// that code produces for an installation instead of being imitated here.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  service::Settings settings;
  settings.name = "KorvalSiteCollector";
  settings.program = program;
  settings.arguments = args;
  auto record = service::BuildCreateRecord(settings);
  EXPECT_TRUE(record) << record.error().text();
  return record ? record->commandLine : "";
}

struct DecisionCase {
  std::string name;
  // Adjusts the setup, the program path or the arguments before the command line is built from
  // them. Null leaves the valid installation as it is.
  std::function<void(UpdateApplierSetup&, std::string& program, std::vector<std::string>& args)> change;
  bool applier;
  std::string log;  // the one line logged, if any
};

std::string Upper(std::string s) {
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold for bytes outside ASCII.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Starts each case from a setup that qualifies and changes one thing. Besides the result, it
// checks what was logged and, through an old download in the staging folder, how far the decision
// got.
TEST(UpdateApplierDecision, OnlyTheInstalledServiceWithItsOwnCommandLineUpdates) {
  const bool windows = NativeUpdatePathStyle() == UpdatePathStyle::kWindows;
  const std::vector<DecisionCase> cases = {
      {"installed_service", nullptr, true, ""},
      {"not_a_service", [](auto& s, auto&, auto&) { s.isService = [] { return Result<bool>(false); }; }, false, ""},
      {"service_test_fails",
       [](auto& s, auto&, auto&) { s.isService = []() -> Result<bool> { return Fail("no answer"); }; }, false, ""},
      {"executable_unknown",
       [](auto& s, auto&, auto&) { s.executablePath = []() -> Result<std::string> { return Fail("unknown"); }; },
       false, ""},
      {"not_installed",
       [](auto& s, auto&, auto&) {
         s.openService = [](uint32_t) -> Result<std::unique_ptr<service::Service>> { return Fail("not installed"); };
       },
       false, ""},
      {"other_executable", [](auto&, std::string& p, auto&) { p += "2"; }, false, ""},
      // Windows names ignore letter case; elsewhere they are other files.
      {"executable_in_other_case", [](auto&, std::string& p, auto&) { p = Upper(p); }, windows, ""},
      {"other_data_dir", [](auto&, auto&, std::vector<std::string>& a) { a[1] += "2"; }, false, ""},
      {"other_listen", [](auto&, auto&, std::vector<std::string>& a) { a[3] = "127.0.0.1:8767"; }, false, ""},
      {"other_storage_limit", [](auto&, auto&, std::vector<std::string>& a) { a[5] = "1000"; }, false, ""},
      {"version_flag", [](auto&, auto&, std::vector<std::string>& a) { a.push_back("-version"); }, false, ""},
      {"staging_unavailable",
       [](auto& s, auto&, auto&) { s.secure = [](const std::string&) -> Status { return Fail("refused"); }; }, false,
       "Automatic updates need the elevated Windows installer: staging permissions are unavailable"},
      // The folder was never made: the probe cannot be created in it.
      {"staging_not_writable",
       [](auto& s, auto&, auto&) {
         // Reports success although the folder is gone, so the refusal has to come from the write
         // probe that follows and not from the securing step.
         s.secure = [](const std::string& folder) {
           (void)RemoveTree(folder);
           return Ok();
         };
       },
       false,
       "Automatic updates need the elevated Windows installer: this service account cannot write the protected "
       "staging directory"},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string exe = dir.Join(std::string(UpdateExecutableName()));
    testing::WriteFile(exe, "program");
    options opts;
    opts.dataDir = dir.Join("data");
    opts.listen = "127.0.0.1:18766";
    opts.storageLimit = 5000000;
    std::string program = exe;
    // Flags stand at even places and their values at odd ones, which is why the cases edit a[1],
    // a[3] and a[5]. The values repeat those in opts, so an unchanged line matches the running
    // options.
    std::vector<std::string> args = {"-data-dir", opts.dataDir, "-listen", opts.listen, "-storage-limit-bytes",
                                     "5000000"};
    std::vector<std::string> logged;
    UpdateApplierSetup setup;
    setup.isService = [] { return Result<bool>(true); };
    setup.executablePath = [exe] { return Result<std::string>(exe); };
    setup.now = [] { return kNow; };
    setup.log = [&](std::string_view line) { logged.emplace_back(line); };
    // Must run after the defaults are set, so that a case can replace them, and before the command
    // line is built, so that changes to program and args reach it.
    if (c.change) c.change(setup, program, args);
    const std::string line = CommandLine(program, args);
    // Installed only if the case brought no openService of its own; otherwise "not_installed"
    // would be overwritten here.
    if (!setup.openService)
      setup.openService = [line](uint32_t access) -> Result<std::unique_ptr<service::Service>> {
        // The decision must ask for this access and no more.
        EXPECT_EQ(access, 0x1u);
        return std::make_unique<InstalledService>(line);
      };
    // An abandoned download that the clean-up of an installed applier
    // removes.
    const std::string staging = UpdateStagingFolder(exe);
    const std::string abandoned = JoinPath(staging, "candidate-old");
    ASSERT_TRUE(MakeDirectories(abandoned, 0700));
    // Past the seven-day limit, so the folder disappears as soon as a clean-up runs. Its presence
    // afterwards shows that none did.
    ASSERT_TRUE(SetModificationTime(abandoned, kNow.Add(-30 * kDay)));

    Runtime::UpdateApplier applier = decideUpdateApplier(opts, setup);

    EXPECT_EQ(static_cast<bool>(applier), c.applier);
    // Compares the whole log, so an extra line fails as well as a missing one. Refusals with no
    // log text must stay silent.
    EXPECT_EQ(logged, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    if (c.applier) {
      // Protected, probed (the probe is gone) and cleaned.
      EXPECT_EQ(Names(staging), std::vector<std::string>{});
      EXPECT_FALSE(Exists(abandoned));
    } else if (c.log.empty()) {
      // Refused before the staging folder was touched.
      EXPECT_TRUE(Exists(abandoned));
    }
  }
}

TEST(UpdateApplierDecision, AnInstallationFolderReachedThroughALinkIsRefusedAndLogged) {
  testing::TempDir dir;
  const std::string real = dir.Join("real");
  ASSERT_TRUE(MakeDirectories(real, 0700));
  testing::ScopedLink link(real, dir.Join("linked"));
  if (!link.made()) GTEST_SKIP() << link.made().message();
  // The file is created in the real folder, but the path the service reports leads through the
  // link.
  const std::string exe = JoinPath(dir.Join("linked"), std::string(UpdateExecutableName()));
  testing::WriteFile(exe, "program");
  options opts;
  std::vector<std::string> logged;
  UpdateApplierSetup setup;
  setup.isService = [] { return Result<bool>(true); };
  setup.executablePath = [exe] { return Result<std::string>(exe); };
  // Built from the same default options that are passed to the decision, so the command line
  // matches and the link is the only ground for refusal.
  const std::string line = CommandLine(exe, {"-data-dir", opts.dataDir, "-listen", opts.listen,
                                             "-storage-limit-bytes", std::to_string(opts.storageLimit)});
  setup.openService = [line](uint32_t) -> Result<std::unique_ptr<service::Service>> {
    return std::make_unique<InstalledService>(line);
  };
  setup.log = [&](std::string_view l) { logged.emplace_back(l); };
  EXPECT_FALSE(decideUpdateApplier(opts, setup));
  EXPECT_EQ(logged, std::vector<std::string>{
                        "Automatic updates need the elevated Windows installer: staging permissions are unavailable"});
  // Looked up through the real path: the refusal must come before a staging folder is created
  // behind the link.
  EXPECT_FALSE(Exists(JoinPath(real, ".updates")));
}

// Joins the two halves tested above: the decision returns an applier, and calling it starts a real
// helper process.
TEST(UpdateApplierDecision, TheInstalledApplierLaunchesTheHelper) {
  const std::string program = Read(StubProgram());
  ASSERT_NE(program, "<missing>");
  Installation inst(program);
  const std::string report = inst.dir.Join("report");
  testing::ScopedEnv env("SC_UPDATE_STUB_REPORT", report);
  UpdateApplierSetup setup;
  setup.isService = [] { return Result<bool>(true); };
  setup.executablePath = [&] { return Result<std::string>(inst.executable); };
  // Repeats the installation's own options, including the default storage limit, because any
  // difference would make the decision refuse.
  const std::string line = CommandLine(inst.executable, {"-data-dir", inst.opts.dataDir, "-listen", inst.opts.listen,
                                                         "-storage-limit-bytes",
                                                         std::to_string(inst.opts.storageLimit)});
  setup.openService = [line](uint32_t) -> Result<std::unique_ptr<service::Service>> {
    return std::make_unique<InstalledService>(line);
  };
  setup.now = [] { return kNow; };
  Runtime::UpdateApplier applier = decideUpdateApplier(inst.opts, setup);
  ASSERT_TRUE(applier);
  // The caller passes only the context and the candidate; the executable, staging folder and
  // options come from the decision that made the applier.
  ASSERT_TRUE(applier(Context::Background(), inst.candidate));
  // Readable, not only there: under Wine a file just renamed into place can
  // be seen a moment before it can be opened.
  ASSERT_TRUE(testing::WaitUntil([&] { return Read(report) != "<missing>"; }, "the helper reports its start"));
  // Only the beginning is compared, since the rest of the plan's name is random.
  EXPECT_TRUE(Read(report).starts_with("update-helper\n-plan\n" + JoinPath(inst.staging, "plan-"))) << Read(report);
}

}  // namespace
}  // namespace sc::app
