// The software update of the installed service, end to end under the real
// service control manager (Wine's in CI): the service of this build
// (v0.14.3) checks the central-server stand-in over HTTPS, downloads and
// verifies a later build of the same tree (v0.15.0, or v0.15.1 offered as
// v0.15.0 for a release that never becomes healthy), and starts the
// helper, which stops the service, swaps the executable, starts it and
// waits for its health, or rolls back. The helper is also run directly
// (a variant that reports its steps and waits at one), to be ended at each
// step in turn before `update-recover` finishes the plan, to meet an
// executable held open by another process, and a candidate changed after
// its download.
//
// These tests need a prefix of their own (scripts/windows-test.sh makes
// it): Wine's manager fixes its services' environment when the first one
// starts, from the system environment in the registry, and there
// SITE_COLLECTOR_EXTRA_ROOTS names a file that each test fills with its
// stand-in's CA before it starts the service. SC_UPDATE_SERVICE_TEST turns
// them on. Under Wine the programs live under C: (the root of drive Z:,
// the Linux file system, reads as a reparse point).
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service.h"
#include "app/update.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/folder_names.h"
#include "testing/http_client.h"
#include "testing/scoped_env.h"
#include "testing/service_fixture.h"
#include "testing/setup_browser.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/wine.h"

namespace sc::app {
namespace {

using namespace std::chrono_literals;
using service::State;
using Json = nlohmann::json;
using testing::RunProgram;

constexpr std::string_view kOld = "v0.14.3";  // this build's own version
constexpr std::string_view kNew = "v0.15.0";
constexpr std::string_view kOther = "v0.15.1";

// The file's SHA-256, or the error in angle brackets.
std::string Digest(const std::string& path) {
  auto d = fileSHA256(path);
  return d ? d->SHA256 : "<" + d.error().text() + ">";
}

void Copy(const std::string& from, const std::string& to) {
  const std::wstring f(from.begin(), from.end()), t(to.begin(), to.end());
  ASSERT_TRUE(CopyFileW(f.c_str(), t.c_str(), FALSE)) << from << " -> " << to << ": " << GetLastError();
}

std::string ReadText(const std::string& path) {
  auto text = ReadFileAtMost(path, 1 << 20);
  return text ? *text : std::string();
}

// Watches a file from its own thread, about every millisecond, and counts
// the moments it was missing or empty.
class PresenceWatch {
 public:
  explicit PresenceWatch(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~PresenceWatch() {
    stop_ = true;
    thread_.join();
  }
  PresenceWatch(const PresenceWatch&) = delete;
  PresenceWatch& operator=(const PresenceWatch&) = delete;

  int Gaps() const { return gaps_; }
  int Looks() const { return looks_; }

 private:
  void Run() {
    const std::wstring wide(path_.begin(), path_.end());
    while (!stop_) {
      WIN32_FILE_ATTRIBUTE_DATA data;
      const bool there = GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data);
      if (!there ? (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
                 : (data.nFileSizeHigh == 0 && data.nFileSizeLow == 0))
        ++gaps_;
      ++looks_;
      Sleep(1);
    }
  }
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> gaps_{0}, looks_{0};
  std::thread thread_;
};

// A process this test started, ended with it at the latest.
class Process {
 public:
  // Its standard output and error go to the file `log`.
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
    std::wstring line = L"\"" + std::wstring(program.begin(), program.end()) + L"\"";
    for (const std::string& a : args) line += L" \"" + std::wstring(a.begin(), a.end()) + L"\"";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(std::wstring(log.begin(), log.end()).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out;
    PROCESS_INFORMATION pi{};
    const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    const DWORD error = GetLastError();
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (!started) {
      ADD_FAILURE() << "could not start " << program << ": " << error;
      return;
    }
    CloseHandle(pi.hThread);
    handle_ = pi.hProcess;
  }
  ~Process() {
    if (!handle_) return;
    Kill();
    CloseHandle(handle_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Kill() {
    if (TerminateProcess(handle_, 1)) WaitForSingleObject(handle_, 20000);
  }
  // The exit code once ended within `bound`, else -1.
  int Wait(std::chrono::milliseconds bound) {
    if (!handle_ || WaitForSingleObject(handle_, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(handle_, &code);
    return static_cast<int>(code);
  }

 private:
  HANDLE handle_ = nullptr;
};

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("SC_UPDATE_SERVICE_TEST"))
      GTEST_SKIP() << "runs in a Wine prefix of its own (scripts/windows-test.sh sets SC_UPDATE_SERVICE_TEST)";
    const char* roots = std::getenv("SITE_COLLECTOR_EXTRA_ROOTS");
    ASSERT_TRUE(roots && *roots) << "the system environment must name the services' extra roots file";
    testing::RemoveCollectorService();
    program_ = testing::InstallCopy(dir_, testing::BuildProgram("site-collector.exe"));
    standIn_ = std::make_unique<testing::StandInProcess>();
    ASSERT_TRUE(standIn_->Started());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(roots).parent_path(), ec);
    ASSERT_NO_FATAL_FAILURE(Copy(standIn_->CAFile(), roots));

    oldDigest_ = Digest(program_);
    newDigest_ = Digest(newBuild_);
    testing::WriteFile(dir_.Join("code"), standIn_->IssueCode());
    auto enrolled = RunProgram(program_, {"enroll", "-server", standIn_->HTTPSOrigin(), "-code-file",
                                          dir_.Join("code"), "-data-dir", data_, "-name", "Update test"});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    auto installed = RunProgram(program_, {"service", "install", "-data-dir", data_, "-listen", listen_});
    ASSERT_EQ(installed.status, 0) << installed.err;
    auto svc = openCollectorService(service::kAccessAll);
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);
  }

  void TearDown() override {
    svc_.reset();
    if (std::getenv("SC_UPDATE_SERVICE_TEST")) testing::RemoveCollectorService();
  }

  // The release offered by the stand-in: `program`'s bytes, announced as
  // `version` (the stand-in reads its own copy, through its host path).
  void Offer(const std::string& program, std::string_view version) {
    const std::string copy = JoinPath(standIn_->StateDir(), fmt::format("release-{}.exe", ++offers_));
    ASSERT_NO_FATAL_FAILURE(Copy(program, copy));
    const Json offered = standIn_->Admin(
        "PUT", "/admin/update", Json{{"release", {{"file", testing::UnixPath(copy)}, {"version", version}}}});
    ASSERT_FALSE(offered.is_null());
  }

  void StartService() {
    ASSERT_TRUE(svc_->Start());
    auto running = testing::AwaitState(*svc_, State::kRunning, {State::kStopped, State::kStartPending});
    ASSERT_TRUE(running.reached) << running.Describe();
  }
  void StopService() {
    ASSERT_TRUE(stopCollectorService(Context::Background(), *svc_));
  }

  // This build installed again in place of a newer one, its file moved
  // over the installed one (never empty), and started.
  void ReinstallOld() {
    ASSERT_NO_FATAL_FAILURE(StopService());
    const std::string copy = program_ + ".reinstall";
    ASSERT_NO_FATAL_FAILURE(Copy(testing::BuildProgram("site-collector.exe"), copy));
    ASSERT_TRUE(MoveFileExW(std::wstring(copy.begin(), copy.end()).c_str(),
                            std::wstring(program_.begin(), program_.end()).c_str(), MOVEFILE_REPLACE_EXISTING))
        << GetLastError();
    ASSERT_NO_FATAL_FAILURE(StartService());
  }

  // The version /healthz reports once ready (empty: not answering).
  std::string Healthy() {
    auto r = testing::Get(port_, "/healthz");
    if (r.status != 200) return "";
    const Json body = Json::parse(r.body, nullptr, false);
    return body.is_object() && body.value("ready", false) ? body.value("version", "") : "";
  }
  ::testing::AssertionResult BecomesHealthy(std::string_view version, Duration bound = 60s) {
    return testing::WaitUntil([&] { return Healthy() == version; }, fmt::format("health reports {}", version),
                              bound);
  }

  // The update part of the setup page's status view.
  Json PageUpdate() {
    testing::SetupBrowser b{port_};
    const Json status = b.Open() ? b.Status() : Json();
    return status.is_object() && status.contains("update") ? status["update"] : Json::object();
  }

  std::string Staging() const { return UpdateStagingFolder(program_); }
  std::string ResultPath() const { return JoinPath(Staging(), std::string(kUpdateResultFile)); }
  // The result file's record (an empty object while there is none).
  Json Result() const {
    Json result = Json::parse(ReadText(ResultPath()), nullptr, false);
    return result.is_object() ? result : Json::object();
  }
  // The plans in the staging folder, by name.
  std::vector<std::string> Plans() const {
    std::vector<std::string> plans;
    for (const std::string& name : testing::FolderNames(Staging()))
      if (name.starts_with(kUpdatePlanPrefix) && name.ends_with(".json")) plans.push_back(JoinPath(Staging(), name));
    return plans;
  }
  binaryUpdatePlan Plan(const std::string& path) const {
    auto plan = decodeUpdatePlanFile(path, true);
    EXPECT_TRUE(plan) << path << ": " << plan.error().text();
    return plan ? *plan : binaryUpdatePlan{};
  }
  // Which build the installed executable holds.
  std::string Installed() const {
    const std::string d = Digest(program_);
    return d == oldDigest_ ? std::string(kOld) : d == newDigest_ ? std::string(kNew) : "other " + d;
  }

  // What the installation looks like, for failure messages.
  std::string Describe() {
    std::string text = fmt::format("installed {}, health reports \"{}\", result {}, plans:", Installed(), Healthy(),
                                   Result().dump());
    for (const std::string& p : Plans()) text += " " + p + " " + Plan(p).Phase;
    auto st = svc_->QueryStatus();
    if (st) text += fmt::format(", service state {} pid {}", static_cast<int>(st->state), st->processId);
    return text;
  }

  // A plan for the v0.15.0 candidate, written as the service's launch
  // writes it, with the reporting helper as its helper copy; gives the
  // plan's path.
  std::string StagePlan(const std::string& name) {
    const std::string folder = JoinPath(Staging(), "candidate-" + name);
    EXPECT_TRUE(MakeDirectories(folder, 0700));
    const std::string candidate = JoinPath(folder, std::string(UpdateExecutableName()));
    Copy(newBuild_, candidate);
    binaryUpdatePlan plan;
    const std::string planPath = JoinPath(Staging(), "plan-" + name + ".json");
    plan.Target = program_;
    plan.Candidate = candidate;
    plan.Backup = updatePlanBackupPath(planPath);
    plan.Version = std::string(kNew);
    plan.PreviousVersion = std::string(kOld);
    plan.SHA256 = newDigest_;
    plan.PreviousSHA256 = oldDigest_;
    auto size = fileSHA256(candidate);
    plan.Size = size ? size->Size : 0;
    plan.Listen = listen_;
    plan.Phase = std::string(kPhasePrepared);
    EXPECT_TRUE(writeUpdateJSON(planPath, plan));
    Copy(pausing_, updatePlanHelperPath(planPath));
    return planPath;
  }

  // Starts the plan's helper copy, which reports its steps to `steps` and
  // waits at `pauseAt` until the test lets it go on (`Continue`).
  std::unique_ptr<Process> StartHelper(const std::string& planPath, const std::string& steps,
                                       const std::string& pauseAt) {
    testing::ScopedEnv report("SC_UPDATE_STEP_REPORT", steps);
    testing::ScopedEnv pause("SC_UPDATE_PAUSE_AT", pauseAt);
    return std::make_unique<Process>(updatePlanHelperPath(planPath),
                                     std::vector<std::string>{"update-helper", "-plan", planPath}, steps + ".log");
  }
  ::testing::AssertionResult Reaches(const std::string& steps, const std::string& step, Duration bound = 20s) {
    auto reached = testing::WaitUntil([&] { return ReadText(steps).find(step + "\n") != std::string::npos; },
                                      "the helper reaches " + step, bound);
    if (!reached)
      reached << "; steps: [" << ReadText(steps) << "], its log: [" << ReadText(steps + ".log") << "]; "
              << Describe();
    return reached;
  }
  static void Continue(const std::string& steps) { testing::WriteFile(steps + ".continue", ""); }

  std::unique_ptr<testing::StandInProcess> standIn_;
  testing::TempDir dir_;
  std::string program_;  // the installed executable
  const std::string newBuild_ = testing::BuildProgram("site-collector-v0.15.0.exe", true);
  const std::string otherBuild_ = testing::BuildProgram("site-collector-v0.15.1.exe", true);
  const std::string pausing_ = testing::BuildProgram("site-collector-update-pause.exe", true);
  const int port_ = testing::FreePort();
  const std::string listen_ = "127.0.0.1:" + std::to_string(port_);
  const std::string data_ = dir_.Join("data");
  std::unique_ptr<service::Service> svc_;
  std::string oldDigest_, newDigest_;
  int offers_ = 0;
};

// The service's own timer check (5 s after its start) finds v0.15.0,
// downloads and verifies it and starts the helper; the helper swaps the
// executable keeping the backup, and the new build runs and says so.
TEST_F(UpdateServiceTest, TheServiceUpdatesItselfToTheOfferedRelease) {
  ASSERT_NO_FATAL_FAILURE(Offer(newBuild_, kNew));
  PresenceWatch watch(program_);
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(BecomesHealthy(kOld));
  ASSERT_TRUE(BecomesHealthy(kNew, 120s));
  ASSERT_TRUE(testing::WaitUntil([&] { return Result().value("state", "") == "updated"; }, "the result file", 30s));
  const Json result = Result();
  EXPECT_EQ(result.value("version", ""), kNew);
  EXPECT_FALSE(result.contains("error")) << result;
  EXPECT_EQ(Installed(), kNew);

  const std::vector<std::string> plans = Plans();
  ASSERT_EQ(plans.size(), 1u);
  const binaryUpdatePlan plan = Plan(plans[0]);
  EXPECT_EQ(plan.Phase, kPhaseComplete);
  EXPECT_EQ(plan.Version, kNew);
  EXPECT_EQ(plan.PreviousVersion, kOld);
  EXPECT_EQ(Digest(plan.Backup), oldDigest_) << "the previous executable is kept";

  auto st = svc_->QueryStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, State::kRunning);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const Json update = PageUpdate();
        return update.value("state", "") == "up_to_date" && update.value("current_version", "") == kNew;
      },
      "the page reads up_to_date with v0.15.0"));
  EXPECT_EQ(watch.Gaps(), 0) << "the executable was missing or empty at " << watch.Gaps() << " of "
                             << watch.Looks() << " looks";
}

// A release that reports another version than its manifest never becomes
// healthy: the helper restores the previous executable and keeps the
// failed one; the timer leaves that version alone afterwards, while a
// manual check downloads it again (now a good build) and installs it.
TEST_F(UpdateServiceTest, AnUnhealthyReleaseIsRolledBackAndOnlyAManualCheckTriesItAgain) {
  ASSERT_NO_FATAL_FAILURE(Offer(otherBuild_, kNew));
  PresenceWatch watch(program_);
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(BecomesHealthy(kOld));
  ASSERT_TRUE(testing::WaitUntil([&] { return Healthy() == kOther; }, "the mislabelled build runs", 120s));
  // 35 s of health wait, then the rollback.
  ASSERT_TRUE(testing::WaitUntil([&] { return Result().value("state", "") == "rolled_back"; }, "the rollback", 120s))
      << Describe();
  const Json result = Result();
  EXPECT_EQ(result.value("version", ""), kNew);
  EXPECT_EQ(result.value("error", ""), "updated_service_unhealthy");
  ASSERT_TRUE(BecomesHealthy(kOld));
  EXPECT_EQ(Installed(), kOld);
  std::vector<std::string> plans = Plans();
  ASSERT_EQ(plans.size(), 1u);
  const binaryUpdatePlan plan = Plan(plans[0]);
  EXPECT_EQ(plan.Phase, kPhaseRolledBack);
  EXPECT_EQ(Digest(updateFailedBackupPath(plan)), Digest(otherBuild_)) << "the failed release is kept";

  // The restarted service's timer checks (5 s after its start) and leaves
  // the failed version alone.
  Json update;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        update = PageUpdate();
        return update.contains("last_checked_at") && update.value("state", "") != "checking";
      },
      "the timer's check after the rollback", 60s));
  EXPECT_EQ(update.value("state", ""), "rolled_back") << update;
  EXPECT_EQ(Plans().size(), 1u) << "no second attempt by the timer";

  // A manual check downloads v0.15.0 again: a good build this time.
  ASSERT_NO_FATAL_FAILURE(Offer(newBuild_, kNew));
  testing::SetupBrowser b{port_};
  ASSERT_TRUE(b.Open());
  auto asked = b.Post("/updates/check", "{}");
  EXPECT_EQ(asked.status, 202) << asked.body;
  ASSERT_TRUE(BecomesHealthy(kNew, 120s)) << Describe();
  ASSERT_TRUE(testing::WaitUntil([&] { return Result().value("state", "") == "updated"; }, "the result file", 30s))
      << Describe();
  EXPECT_EQ(Installed(), kNew);
  EXPECT_EQ(Plans().size(), 2u);
  EXPECT_EQ(watch.Gaps(), 0) << "the executable was missing or empty";
}

// The helper ended (TerminateProcess) at each of its steps in turn:
// `update-recover` then leaves the service running with the old build
// (ended before the swap) or the new one (after it), the plan and the
// result file saying so, and the executable was never missing or empty.
TEST_F(UpdateServiceTest, AHelperEndedAtAnyStepIsFinishedByTheRecovery) {
  struct Case {
    std::string step;
    std::string_view runs;  // what runs after the recovery
  };
  const std::vector<Case> cases = {{"plan_read", kOld}, {"stopped", kOld}, {"replaced", kNew},
                                   {"installed", kNew}, {"started", kNew}, {"healthy", kNew}};
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(BecomesHealthy(kOld));
  const std::string recoverer = testing::BuildProgram("site-collector.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    PresenceWatch watch(program_);
    const std::string planPath = StagePlan(c.step);
    const std::string steps = dir_.Join("steps-" + c.step + ".txt");
    {
      auto helper = StartHelper(planPath, steps, c.step);
      ASSERT_TRUE(Reaches(steps, c.step));
      if (c.step == "started") std::this_thread::sleep_for(1s);  // into the health wait
      helper->Kill();
    }
    auto recovered = RunProgram(recoverer, {"update-recover"});
    EXPECT_EQ(recovered.status, 0) << recovered.err;

    auto st = svc_->QueryStatus();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, State::kRunning);
    EXPECT_NE(st->processId, 0u);
    EXPECT_EQ(Healthy(), c.runs);
    EXPECT_EQ(Installed(), c.runs);
    const binaryUpdatePlan plan = Plan(planPath);
    const Json result = Result();
    if (c.runs == kNew) {
      EXPECT_EQ(plan.Phase, kPhaseComplete);
      EXPECT_EQ(result.value("state", ""), "updated") << result;
      EXPECT_EQ(Digest(plan.Backup), oldDigest_);
    } else {
      EXPECT_EQ(plan.Phase, kPhaseRolledBack);
      EXPECT_EQ(result.value("state", ""), "rolled_back") << result;
      EXPECT_EQ(result.value("error", ""), "interrupted_update") << result;
    }

    if (Installed() != kOld) {
      ASSERT_NO_FATAL_FAILURE(ReinstallOld());  // for the next step
    }
    ASSERT_TRUE(BecomesHealthy(kOld));
    EXPECT_EQ(watch.Gaps(), 0) << "the executable was missing or empty at " << watch.Gaps() << " of "
                               << watch.Looks() << " looks";
  }
}

// Another process holds the installed executable open without delete
// sharing (as a scanner does) when the helper swaps it: released within
// the retries (10 attempts 200 ms apart), the swap goes through; held
// longer, the helper rolls back with "binary_replace_failed". The old
// build runs on either way until the swap.
TEST_F(UpdateServiceTest, AnExecutableHeldOpenDuringTheSwapDelaysItOrRollsBack) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(BecomesHealthy(kOld));
  const std::wstring target(program_.begin(), program_.end());
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released after 1 s" : "held for 5 s");
    const std::string name = released ? "released" : "held";
    const std::string planPath = StagePlan(name);
    const std::string steps = dir_.Join("steps-" + name + ".txt");
    auto helper = StartHelper(planPath, steps, "stopped");
    ASSERT_TRUE(Reaches(steps, "stopped"));
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    Continue(steps);
    std::this_thread::sleep_for(released ? 1s : 5s);
    EXPECT_EQ(ReadText(steps).find("replaced"), std::string::npos) << "no swap while the file is held";
    EXPECT_EQ(Installed(), kOld);
    CloseHandle(held);
    EXPECT_EQ(helper->Wait(120s), released ? 0 : 1);
    const Json result = Result();
    if (released) {
      EXPECT_EQ(result.value("state", ""), "updated") << result;
      EXPECT_EQ(Healthy(), kNew);
      EXPECT_EQ(Installed(), kNew);
      EXPECT_EQ(Plan(planPath).Phase, kPhaseComplete);
      ASSERT_NO_FATAL_FAILURE(ReinstallOld());  // for the held case
    } else {
      EXPECT_EQ(result.value("state", ""), "rolled_back") << result;
      EXPECT_EQ(result.value("error", ""), "binary_replace_failed") << result;
      EXPECT_EQ(Installed(), kOld);
      EXPECT_EQ(Plan(planPath).Phase, kPhaseRolledBack);
      EXPECT_EQ(Digest(Plan(planPath).Candidate), newDigest_) << "the download is still there";
    }
    ASSERT_TRUE(BecomesHealthy(kOld == Installed() ? kOld : kNew));
  }
}

// A candidate changed after its download (between the launch's check and
// the helper's): the helper refuses it before it touches the service.
TEST_F(UpdateServiceTest, ACandidateChangedAfterItsDownloadIsRefusedAndTheServiceKeepsRunning) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(BecomesHealthy(kOld));
  const uint32_t pid = svc_->QueryStatus()->processId;
  const std::string planPath = StagePlan("changed");
  const std::string steps = dir_.Join("steps-changed.txt");
  auto helper = StartHelper(planPath, steps, "plan_read");
  ASSERT_TRUE(Reaches(steps, "plan_read"));
  const std::string candidate = Plan(planPath).Candidate;
  {
    std::FILE* f = _wfopen(std::wstring(candidate.begin(), candidate.end()).c_str(), L"r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 4096, SEEK_SET);
    const int c = std::fgetc(f);
    std::fseek(f, 4096, SEEK_SET);
    std::fputc(c ^ 0x01, f);
    std::fclose(f);
  }
  Continue(steps);
  EXPECT_EQ(helper->Wait(60s), 1);
  const Json result = Result();
  EXPECT_EQ(result.value("state", ""), "failed") << result;
  EXPECT_EQ(result.value("error", ""), "candidate_verification_failed") << result;
  EXPECT_EQ(Plan(planPath).Phase, kPhaseFailed);
  auto st = svc_->QueryStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, State::kRunning);
  EXPECT_EQ(st->processId, pid) << "the service was never stopped";
  EXPECT_EQ(Healthy(), kOld);
  EXPECT_EQ(Installed(), kOld);
}

}  // namespace
}  // namespace sc::app
