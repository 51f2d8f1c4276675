// The collector's software update checks: a runtime of release v0.14.3 on a
// real store, paired with the central-server stand-in over HTTPS, with a
// fake applier that records what it is handed and a staging folder of its
// own. The update task runs on the harness's fake clock with a scripted
// timer; nothing waits for real time.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "collector/runtime/runtime_fixture.h"
#include "collector/update/update_files.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "testing/folder_names.h"
#include "testing/links.h"
#include "testing/release_file.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/wine.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::OfferManifest;
using testing::OfferRelease;
using testing::ReleaseBytes;
using Json = nlohmann::json;

// Offers are judged against this version: v0.15.0 is newer, v0.13.9 is older and v0.14.3 is the
// same.
constexpr std::string_view kRunning = "v0.14.3";

std::string ReadAll(const std::string& path) {
  // Paths are held as UTF-8 strings; u8path keeps non-ASCII names right on Windows, where a narrow
  // string would be read in the local code page. Binary mode stops newline conversion, so the
  // bytes can be compared exactly.
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream closes on return, so a status read right afterwards finds
// the complete text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  out << text;
}

// A platform word of a release that this build does not install.
std::string OtherPlatform() {
  // Takes the first listed platform that differs from this build's, or an empty string if there is
  // none.
  for (std::string_view p : kUpdatePlatforms)
    if (p != UpdatePlatform()) return std::string(p);
  return "";
}

// Stands in for the start of the update helper: records each candidate and
// the file's bytes as found at the call, and fails when told to. Called
// with the runtime's lock held, so it never calls into the runtime.
struct FakeApplier {
  std::mutex mu;
  std::vector<UpdateCandidate> calls;
  std::vector<std::string> files;
  bool fail = false;

  // The returned function keeps a pointer to this object, so it must not be called once the
  // applier is gone, and the applier must not be moved.
  Runtime::UpdateApplier Make() {
    return [this](const Context&, const UpdateCandidate& c) -> Status {
      // The call is recorded before `fail` is looked at, so a refused start still counts and still
      // keeps its bytes. They must be read now, because the candidate's folder is removed after a
      // failure.
      std::lock_guard lock(mu);
      calls.push_back(c);
      files.push_back(ReadAll(c.ExecutablePath));
      if (fail) return Fail(Error::New("the helper process could not be created"));
      return Ok();
    };
  }
  // Locked because the applier may be called on the update task's thread while the test counts.
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// The update task's timer: each wait is recorded (with the "next_check_at"
// the status showed meanwhile); the first `timerWakes` waits pass at once
// (moving the fake clock on by the wait), later ones end only with a manual
// request, or with the end of the task when `stopAfterTimer` is set.
struct ScriptedTimer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Duration> waits;
  // Counted here and compared with 0 by the tests, since the check itself runs on the task's
  // thread in the middle of a wait.
  int nextCheckMismatches = 0;
  int timerWakes = 0;
  bool stopAfterTimer = false;

  // The returned waiter holds references to this timer and to the harness, so both must outlive
  // the update task.
  UpdateWaiter Make(testing::RuntimeHarness& h) {
    return [this, &h](const Context& ctx, Duration d, Signal& requests) {
      // The status is read before `mu` is taken, so the timer's lock is never held while the
      // runtime takes its own.
      const auto shown = h.rt->UpdateStatus().NextCheckAt;
      const bool enabled = h.rt->UpdateStatus().Enabled;
      // With automatic updates on, the status must show the fake clock's present time plus this
      // wait: a 5 s wait asked for at T must show T + 5 s. With them off it must show no time at
      // all.
      const std::optional<Time> expected =
          enabled ? std::optional<Time>(h.time.Now().UTC().Add(d)) : std::optional<Time>();
      bool timer = false, stop = false;
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
        if (shown != expected) ++nextCheckMismatches;
        // With timerWakes = 1 the first wait ends as a timer wake, and the second goes on to the
        // branch below.
        if (timerWakes > 0) {
          --timerWakes;
          timer = true;
        } else {
          stop = stopAfterTimer;
        }
      }
      // Wakes a test that is blocked in Asked; the new wait is already recorded at this point.
      cv.notify_all();
      if (timer) {
        // The clock moves before the task is woken, so the check that follows sees the time at
        // which the wait would have ended.
        h.time.Advance(d);
        return UpdateWake::kTimer;
      }
      if (stop) return UpdateWake::kStopped;
      // Blocks until a manual request arrives or the context is cancelled; cancelling is how
      // StopTask ends a task that sits here.
      return requests.Receive(ctx) ? UpdateWake::kRequest : UpdateWake::kStopped;
    };
  }

  // Waits until the task has asked for `n` waits: every check before the
  // n-th wait has ended.
  ::testing::AssertionResult Asked(size_t n) {
    // The wait is bounded, so a stuck task fails the test instead of hanging it. The lock is held
    // again when wait_for returns, which lets the failure message read `waits`.
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, testing::kWaitBound, [&] { return waits.size() >= n; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the update task asked for " << waits.size() << " waits, not " << n;
  }
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HTTPClientOptions o;
    o.extraRootsFile = standIn.CAFile();
    h.rt->Client->HTTP = std::make_shared<HTTPClient>(o);
    auto enrolled = h.rt->Enroll(Context::Background(), standIn.HTTPSOrigin(), standIn.IssueCode(), "Test site");
    ASSERT_TRUE(enrolled) << enrolled.error().text();
    // The folder must be the one the runtime derives from the executable path given to
    // installUpdateApplier below; result files written elsewhere would not be found.
    staging = install.Join(".updates");
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(staging), ec));
    h.rt->installUpdateApplier(applier.Make(), install.Join("site-collector"));
  }

  // Also runs when an ASSERT ends a test early. Without it the fixture could destroy a thread that
  // is still joinable, which terminates the process.
  void TearDown() override { StopTask(); }

  // A check of the timer (not forced), as the task makes it.
  sc::Status TimerCheck() {
    // checkUpdates is called directly here, so this helper takes the update lock itself and holds
    // it until the check has returned.
    LockHold hold = h.rt->updateMu.TryLock();
    EXPECT_TRUE(hold) << "no other check runs";
    return h.rt->checkUpdates(Context::Background(), false);
  }
  sc::Status ManualCheck() { return h.rt->CheckUpdates(Context::Background()); }

  sc::UpdateStatus Shown() { return h.rt->UpdateStatus(); }
  size_t ManifestRequests() { return standIn.Received("update_requests").size(); }
  size_t Downloads() { return standIn.Received("downloads").size(); }

  std::vector<std::string> StagingEntries() { return testing::FolderNames(staging); }

  static std::string ResultJSON(std::string_view version, std::string_view state, const Time& completed) {
    return Json{{"version", version}, {"state", state}, {"completed_at", FormatRFC3339(completed)}}.dump();
  }
  std::string ResultPath() const { return JoinPath(staging, std::string(kUpdateResultFile)); }
  void WriteResult(std::string_view version, std::string_view state, const Time& completed) {
    WriteFile(ResultPath(), ResultJSON(version, state, completed));
  }

  // A timer that lives as long as the test's fixture, so that it outlasts
  // the update task, which TearDown stops at the latest.
  ScriptedTimer& NewTimer() { return timers.emplace_back(); }

  // Runs the update task on `timer` until `StopTask`.
  void StartTask(ScriptedTimer& timer) {
    // Set before the thread starts, because the task uses it from its first wait on.
    h.rt->updateWait = timer.Make(h);
    auto [ctx, cancel] = WithCancel(Context::Background());
    stopTask = std::move(cancel);
    task = std::thread([this, ctx] { h.rt->runUpdates(ctx); });
  }
  void StopTask() {
    // The joinable test lets TearDown call this again after a test has stopped its task, or when
    // no task was started.
    stopTask();
    if (task.joinable()) testing::JoinWithin(task, "the update task to end");
  }

  testing::RuntimeHarness h{0, std::string(kRunning)};
  testing::StandInProcess standIn;
  testing::TempDir install;
  std::string staging;
  FakeApplier applier;
  // A deque, because adding an element at its end leaves references to the earlier ones valid, and
  // because a timer holds a mutex and cannot be moved as a growing vector would need.
  std::deque<ScriptedTimer> timers;
  CancelFunc stopTask;
  std::thread task;
  const std::string platform = std::string(UpdatePlatform());
};

TEST_F(UpdateCheckTest, ANewerReleaseIsDownloadedVerifiedAndHandedToTheApplier) {
  // The size and the seed determine the file, so ReleaseBytes(70'000, 5) rebuilds the same bytes
  // below for comparison.
  const auto offered = OfferRelease(standIn, "v0.15.0", platform, 70'000, 5);
  // Moves the clock on from the setup, so that LastCheckedAt must come from this check.
  h.time.Advance(3s);
  ASSERT_TRUE(ManualCheck());

  ASSERT_EQ(applier.Calls(), 1u);
  const UpdateCandidate c = applier.calls[0];
  EXPECT_EQ(c.Version, "v0.15.0");
  EXPECT_EQ(c.SHA256, offered.manifest.SHA256);
  EXPECT_EQ(c.Size, 70'000);
  EXPECT_TRUE(requireUpdateChild(staging, c.ExecutablePath));
  EXPECT_EQ(applier.files[0], ReleaseBytes(70'000, 5)) << "the whole verified file was there for the helper";
  EXPECT_EQ(ReadAll(c.ExecutablePath), ReleaseBytes(70'000, 5)) << "the file is left to the helper";

  const sc::UpdateStatus s = Shown();
  EXPECT_EQ(s.State, "applying");
  EXPECT_TRUE(s.Supported);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.CurrentVersion, kRunning);
  EXPECT_EQ(s.TargetVersion, "v0.15.0");
  EXPECT_EQ(s.LastCheckedAt, h.time.Now().UTC());
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(standIn.Received("update_requests").at(0).value("platform", ""), platform);

  // While the helper takes over, nothing starts another check.
  ASSERT_TRUE(TimerCheck());
  EXPECT_EQ(ManifestRequests(), 1u);
  EXPECT_EQ(Shown().State, "applying");
  EXPECT_EQ(ErrorOf(h.rt->RequestUpdateCheck()), errUpdateRunning);
}

TEST_F(UpdateCheckTest, EveryRefusedOrFailedCheckSaysWhyAndLeavesNoCandidate) {
  const Json good = OfferRelease(standIn, "v0.15.0", platform, 20'000, 2).json;
  // Changes one key in a copy of a valid manifest, so that each case differs from an acceptable
  // offer in that key alone.
  auto with = [&](const char* key, Json value) {
    Json m = good;
    m[key] = std::move(value);
    return m;
  };
  std::string upper = good["sha256"];
  // The parameter is unsigned char because toupper is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  const std::string unread = std::string(kUpdateManifestUnreadable) + " Collection continues.";
  const std::string unverified = std::string(kUpdateManifestUnverified) + " Collection continues.";
  // `offer` prepares the server and `error` judges the returned error. `downloads` is the number
  // per check; each case is checked twice, so twice that number is expected.
  struct Case {
    std::string name;
    std::function<void()> offer;
    std::function<bool(const Error&)> error;
    std::string message;
    size_t downloads;
  };
  // The manifest is captured by value, because the offer is made later, in the loop, when the
  // temporary passed in is gone.
  auto manifest = [&](Json m, bool any = false) { return [this, m, any] { OfferManifest(standIn, m, any); }; };
  auto is = [](const Error& want) { return [want](const Error& e) { return Is(e, want); }; };
  // Faults in reading the answer give the "unreadable" message, faults in its content the
  // "unverified" one, and neither leads to a download. Only a manifest that passes gets as far as
  // the file. The size 67108865 is 64 x 1,048,576 + 1, the first value over the limit.
  const Case cases[] = {
      {"no release", manifest(nullptr), [](const Error& e) { return e.HTTPStatus() == 404; }, unread, 0},
      {"unknown key", manifest(with("unexpected", 1)), is(errInvalidUpdateManifestAnswer), unread, 0},
      {"second JSON value",
       [&] {
         // The manifest itself is good; only the text after it makes the answer unacceptable.
         OfferManifest(standIn, good);
         standIn.AddRules(Json::array({{{"route", "update"}, {"trailing", " {}"}, {"times", 0}}}));
       },
       is(errInvalidUpdateManifestAnswer), unread, 0},
      {"schema 2", manifest(with("schema_version", 2)), is(errInvalidUpdateManifest), unverified, 0},
      {"size 0", manifest(with("size", 0)), is(errInvalidUpdateManifest), unverified, 0},
      {"size past 64 MiB", manifest(with("size", 67108865)), is(errInvalidUpdateManifest), unverified, 0},
      {"upper-case digest", manifest(with("sha256", upper)), is(errInvalidUpdateManifest), unverified, 0},
      {"download path keys reordered",
       manifest(with("download_path", "/api/v1/site-agent/update/download?version=v0.15.0&platform=" + platform)),
       is(errInvalidUpdateManifest), unverified, 0},
      {"not a release version",
       manifest(with("version", "v01.15.0")), is(errInvalidUpdateManifest), unverified, 0},
      {"another platform",
       [&] {
         // The path is changed along with the platform, so the manifest agrees with itself. It is
         // refused because it does not match the platform that asked, which is a different error
         // from an invalid manifest.
         Json m = good;
         m["platform"] = OtherPlatform();
         m["download_path"] = UpdateDownloadPath(OtherPlatform(), "v0.15.0");
         OfferManifest(standIn, m, true);
       },
       is(errUpdateManifestMismatch), unverified, 0},
      {"announced size differs",
       [&] { OfferRelease(standIn, "v0.15.0", platform, 20'000, 2, Json{{"announce", 19'999}}); },
       [](const Error& e) { return IsUpdateDownloadError(e); },
       std::string(kUpdateSizeDiffers) + " Collection continues.", 1},
      {"wrong bytes",
       [&] {
         // The same file with a wrong promise.
         Json offer = standIn.Admin(
             "PUT", "/admin/update",
             Json{{"release", {{"generate", {{"size", 20'000}, {"seed", 2}}}, {"version", "v0.15.0"},
                               {"platform", platform}}}});
         // 64 lower-case hex digits form a valid digest, so the manifest is accepted and the fault
         // only shows once the file has been downloaded and hashed.
         offer["manifest"]["sha256"] = std::string(64, 'a');
         standIn.Admin("PUT", "/admin/update", Json{{"manifest", offer["manifest"]}, {"file", offer["file"]}});
       },
       [](const Error& e) { return IsUpdateDownloadError(e); },
       std::string(kUpdateChecksumDiffers) + " Collection continues.", 1},
      {"download refused",
       [&] {
         OfferRelease(standIn, "v0.15.0", platform, 20'000, 2);
         standIn.AddRules(
             Json::array({{{"route", "download"}, {"status", 503}, {"error", "busy"}, {"times", 0}}}));
       },
       [](const Error& e) { return e.HTTPStatus() == 503 && !IsUpdateDownloadError(e); },
       std::string(kUpdateDownloadFailed) + " Collection continues.", 0 /* the rule answers; the route never runs */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules and records of the previous case are removed, so its answers and counts cannot leak
    // into this one.
    standIn.ClearRules();
    standIn.Admin("DELETE", "/admin/received");
    c.offer();
    // The manual check runs right after the timer's failed one, which also shows that a failed
    // check does not block the next.
    for (bool forced : {false, true}) {
      SCOPED_TRACE(forced ? "manual" : "timer");
      auto checked = forced ? ManualCheck() : TimerCheck();
      ASSERT_FALSE(checked);
      EXPECT_TRUE(c.error(checked.error())) << checked.error().text();
      const sc::UpdateStatus s = Shown();
      EXPECT_EQ(s.State, "failed");
      EXPECT_EQ(s.LastError, c.message);
      EXPECT_EQ(StagingEntries(), std::vector<std::string>{}) << "no candidate folder is left";
    }
    EXPECT_EQ(Downloads(), 2 * c.downloads);
    // Failures of this kind must not mark the pairing as refused; a 401 does, as a later test
    // shows.
    EXPECT_FALSE(h.rt->Identity().Unauthorized);
  }
  EXPECT_EQ(applier.Calls(), 0u);

  // A pairing over plain HTTP sends nothing at all.
  standIn.ClearRules();
  standIn.Admin("DELETE", "/admin/received");
  OfferRelease(standIn, "v0.15.0", platform, 20'000, 2);
  {
    // Only the stored server address changes; the rest of the pairing stays valid, so the scheme
    // alone causes the refusal.
    std::lock_guard lock(h.rt->mu);
    h.rt->identity.Server = standIn.HTTPOrigin();
  }
  auto plain = ManualCheck();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), errUpdateNeedsHTTPS);
  EXPECT_EQ(plain.error().text(), "software updates require the paired HTTPS server");
  // The returned error names the real reason, while the status page shows the general message.
  EXPECT_EQ(Shown().LastError, unread);
  EXPECT_EQ(ManifestRequests(), 0u);
}

TEST_F(UpdateCheckTest, AHelperThatCannotStartFailsTheCheckAndTheCandidateIsRemoved) {
  // The download and its verification succeed, and the failure comes only at the last step. The
  // applier must therefore have seen the full file, and the folder must be empty afterwards.
  applier.fail = true;
  OfferRelease(standIn, "v0.15.0", platform, 30'000, 4);
  auto checked = ManualCheck();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), errUpdateHelperNotStarted) << "the applier's own error is not passed on";
  EXPECT_EQ(checked.error().text(), "could not start software update helper");
  ASSERT_EQ(applier.Calls(), 1u);
  EXPECT_EQ(applier.files[0], ReleaseBytes(30'000, 4));
  EXPECT_EQ(Shown().State, "failed");
  EXPECT_EQ(Shown().LastError,
            "Windows could not prepare or start the helper for the verified update. Collection continues.");
  EXPECT_EQ(StagingEntries(), std::vector<std::string>{});
}

TEST_F(UpdateCheckTest, WithAutomaticUpdatesOffTheTimerNeverChecksAndAManualCheckFindsTheRelease) {
  OfferRelease(standIn, "v0.15.0", platform, 10'000, 1);
  ASSERT_TRUE(h.rt->SetAutoUpdate(Context::Background(), false));
  EXPECT_EQ(Shown().State, "disabled");
  EXPECT_FALSE(Shown().Enabled);
  updatePolicy saved;
  // Read back from the store, which shows that the preference was saved and not just changed in
  // memory.
  ASSERT_TRUE(h.outbox->Load(Context::Background(), kUpdatePolicyKey, saved));
  EXPECT_FALSE(saved.Enabled);

  ScriptedTimer& timer = NewTimer();
  // Twenty waits pass at once and the 21st blocks. When the task has asked for 21 waits, it has
  // dealt with all twenty timer wakes.
  timer.timerWakes = 20;
  StartTask(timer);
  ASSERT_TRUE(timer.Asked(21));
  EXPECT_EQ(ManifestRequests(), 0u) << "the timer never checks";
  EXPECT_FALSE(Shown().NextCheckAt) << "no automatic check is scheduled";

  ASSERT_TRUE(h.rt->RequestUpdateCheck());
  // The request ends wait 21. Wait 22 is asked for only after the check has finished, so the state
  // below is final.
  ASSERT_TRUE(timer.Asked(22));
  const sc::UpdateStatus s = Shown();
  EXPECT_EQ(s.State, "available");
  EXPECT_EQ(s.TargetVersion, "v0.15.0");
  EXPECT_EQ(ManifestRequests(), 1u);
  // With automatic updates off the release is reported but not fetched, even though the check was
  // asked for by hand.
  EXPECT_EQ(Downloads(), 0u);
  EXPECT_EQ(applier.Calls(), 0u);
  EXPECT_EQ(timer.nextCheckMismatches, 0);

  StopTask();
  // Once the task has ended nobody would take up a request, so it is refused instead of being left
  // in the queue.
  EXPECT_EQ(ErrorOf(h.rt->RequestUpdateCheck()), errUpdateStopping);
  EXPECT_EQ(ErrorOf(h.rt->RequestUpdateCheck()).text(), "the collector is stopping; reopen setup after it restarts");
}

TEST_F(UpdateCheckTest, TheTimerChecksFiveSecondsAfterStartThenAtRandomWaitsAndInstallsANewerRelease) {
  OfferRelease(standIn, "v0.15.0", platform, 10'000, 1);
  ScriptedTimer& timer = NewTimer();
  // The first wait passes and its check installs the release. The second wait then blocks, which
  // leaves exactly two recorded waits to look at.
  timer.timerWakes = 1;
  StartTask(timer);
  ASSERT_TRUE(timer.Asked(2));
  EXPECT_EQ(Shown().State, "applying");
  EXPECT_EQ(applier.Calls(), 1u);
  // The task's thread is still alive inside its second wait, so the timer's fields are read under
  // the lock.
  std::lock_guard lock(timer.mu);
  EXPECT_EQ(timer.waits[0], 5s);
  EXPECT_GE(timer.waits[1], 25min);
  EXPECT_LT(timer.waits[1], 35min);
  EXPECT_EQ(timer.nextCheckMismatches, 0);
}

TEST_F(UpdateCheckTest, AFailedReleaseStopsTheTimersCheckAndOnlyAManualCheckDownloadsItAgain) {
  applier.fail = true;  // so that each manual retry ends, and the next state can be read
  OfferRelease(standIn, "v0.15.0", platform, 10'000, 1);
  Time completed = h.time.Now();
  size_t calls = 0;
  for (const char* state : {"failed", "rolled_back"}) {
    SCOPED_TRACE(state);
    // Each result must be later than the one before, because a result that is not later is
    // ignored.
    completed = completed.Add(1min);
    WriteResult("v0.15.0", state, completed);
    // Reading the status is enough to take in the result file; no check has run yet.
    sc::UpdateStatus s = Shown();
    EXPECT_EQ(s.State, state);
    EXPECT_EQ(s.LastError, kPreviousUpdateIncomplete);
    EXPECT_EQ(s.TargetVersion, "v0.15.0");
    EXPECT_EQ(s.CompletedAt, completed);

    const size_t downloads = Downloads();
    // Skipping a release that failed before is not an error: the check returns success, and the
    // status goes on showing the earlier result.
    ASSERT_TRUE(TimerCheck());
    s = Shown();
    EXPECT_EQ(s.State, state);
    EXPECT_EQ(s.LastError, kPreviousUpdateIncomplete);
    EXPECT_EQ(Downloads(), downloads) << "the timer does not download a failed release";
    EXPECT_EQ(applier.Calls(), calls);

    // False only because the applier is set to fail. The download count shows that the retry
    // really took place.
    EXPECT_FALSE(ManualCheck());
    EXPECT_EQ(Downloads(), downloads + 1) << "a manual check retries it";
    EXPECT_EQ(applier.Calls(), ++calls);
  }
}

TEST_F(UpdateCheckTest, TheResultFileIsTakenOnceUnderItsRules) {
  const Time t1 = h.time.Now().Add(-1h);
  const Json failed = Json::parse(ResultJSON("v0.15.0", "failed", t1));
  // Spaces after a JSON value are allowed, so the padded text stays a valid record and its size
  // alone decides: 8,193 bytes are ignored, 8,192 are accepted.
  auto padded = [&](size_t size) {
    std::string text = failed.dump();
    text.append(size - text.size(), ' ');
    return text;
  };
  // Ignored: one byte too large; a link to a good file; a malformed record.
  WriteFile(ResultPath(), padded(8193));
  EXPECT_EQ(Shown().State, "idle");
  // (Wine reports a link to a file made by the host as a regular file, not
  // a reparse point, so that case is left to the other builds.)
  if (!testing::UnderWine()) {
    WriteFile(install.Join("elsewhere.json"), failed.dump());
    // The oversized file has to go first, since a link cannot be made under a name that is taken.
    std::filesystem::remove(std::filesystem::u8path(ResultPath()));
    testing::ScopedLink link(install.Join("elsewhere.json"), ResultPath());
    ASSERT_TRUE(link.made());
    EXPECT_EQ(Shown().State, "idle");
  }
  // In turn: no completion time, a version without its leading "v", and an unknown extra key.
  for (const Json& bad : {Json{{"version", "v0.15.0"}, {"state", "failed"}},
                          Json{{"version", "0.15.0"}, {"state", "failed"}, {"completed_at", FormatRFC3339(t1)}},
                          Json{{"version", "v0.15.0"}, {"state", "updated"}, {"completed_at", FormatRFC3339(t1)},
                               {"extra", 1}}}) {
    WriteFile(ResultPath(), bad.dump());
    EXPECT_EQ(Shown().State, "idle") << bad.dump();
  }
  EXPECT_EQ(Shown().TargetVersion, "");

  // Accepted at 8,192 bytes.
  WriteFile(ResultPath(), padded(8192));
  sc::UpdateStatus s = Shown();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.TargetVersion, "v0.15.0");
  EXPECT_EQ(s.CompletedAt, t1);
  EXPECT_EQ(s.LastError, kPreviousUpdateIncomplete);

  // Read at start too.
  {
    // A second runtime on the same store, with the result file still in place. It has held no
    // result before, so it must take this one from the folder.
    auto other = NewRuntime(*h.outbox, std::string(kRunning));
    ASSERT_TRUE(other);
    (*other)->installUpdateApplier(applier.Make(), install.Join("site-collector"));
    EXPECT_EQ((*other)->UpdateStatus().State, "failed");
  }

  // A result not later than the held one is ignored.
  for (const Time& t : {t1, t1.Add(-1ns)}) {
    WriteResult("v0.15.1", "rolled_back", t);
    s = Shown();
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.TargetVersion, "v0.15.0");
  }

  // "updated" for the running version: up to date; for another version: no
  // new state.
  const Time t2 = t1.Add(1ns);
  WriteResult(kRunning, "updated", t2);
  s = Shown();
  EXPECT_EQ(s.State, "up_to_date");
  EXPECT_EQ(s.TargetVersion, kRunning);
  EXPECT_EQ(s.CompletedAt, t2);
  const Time t3 = t2.Add(1s);
  WriteResult("v0.16.0", "updated", t3);
  // The state stays as it was, but the target and the completion time still move on to the new
  // record.
  s = Shown();
  EXPECT_EQ(s.State, "up_to_date");
  EXPECT_EQ(s.TargetVersion, "v0.16.0");
  EXPECT_EQ(s.CompletedAt, t3);
}

TEST_F(UpdateCheckTest, ASecondRequestWhileOneIsPendingOrRunningIsRefused) {
  // The offered release is the running version, so the check ends as up to date with nothing to
  // install. data() may serve as a C string here because kRunning views a whole string literal.
  OfferRelease(standIn, kRunning.data(), platform, 1000, 1);
  // No update task runs yet, so the request stays in the queue and the second one finds it there.
  ASSERT_TRUE(h.rt->RequestUpdateCheck());
  EXPECT_EQ(Shown().State, "checking") << "a queued request reads as checking";
  auto again = h.rt->RequestUpdateCheck();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "a software update check is already running");

  // The task takes the request; its manifest request is held at the
  // server, so the check is running.
  standIn.AddRules(Json::array({{{"route", "update"}, {"hold", true}}}));
  ScriptedTimer& timer = NewTimer();
  StartTask(timer);
  // Once the server has the request, the check is known to be in progress and cannot end until the
  // hold is released.
  ASSERT_TRUE(testing::WaitUntil([&] { return ManifestRequests() == 1; }, "the held manifest request"));
  EXPECT_EQ(Shown().State, "checking");
  EXPECT_EQ(ErrorOf(h.rt->RequestUpdateCheck()), errUpdateRunning);
  EXPECT_EQ(ErrorOf(h.rt->CheckUpdates(Context::Background())), errUpdateRunning);

  standIn.Admin("POST", "/admin/release");
  // The queued request ends the first wait; the second wait is asked for only when the released
  // check is over.
  ASSERT_TRUE(timer.Asked(2));
  EXPECT_EQ(Shown().State, "up_to_date");
  EXPECT_EQ(ManifestRequests(), 1u) << "the refused requests queued nothing";
  ASSERT_TRUE(h.rt->RequestUpdateCheck()) << "a new request once the check has ended";
}

TEST_F(UpdateCheckTest, ARefusedPairingIsMarkedAndTheNextCheckAwaitsPairing) {
  OfferRelease(standIn, "v0.15.0", platform, 1000, 1);
  standIn.Admin("POST", "/admin/revoke", Json::object());
  auto checked = ManualCheck();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().HTTPStatus(), 401);
  // The 401 marks the pairing as refused both in memory and in the store, so the mark would still
  // be there after a restart.
  EXPECT_TRUE(h.rt->Identity().Unauthorized);
  Identity saved;
  ASSERT_TRUE(h.outbox->Load(Context::Background(), "identity", saved));
  EXPECT_TRUE(saved.Unauthorized);
  EXPECT_EQ(Shown().State, "failed");
  EXPECT_EQ(Shown().LastError, std::string(kUpdateManifestUnreadable) + " Collection continues.");

  // The second check succeeds without contacting the server, so the request count stays at 1.
  ASSERT_TRUE(ManualCheck());
  EXPECT_EQ(Shown().State, "awaiting_pairing");
  EXPECT_EQ(ManifestRequests(), 1u);
}

// Over a few hundred timer cycles, a release that is not to be installed
// is asked for each time and never downloaded.
TEST_F(UpdateCheckTest, NoReleaseThatIsNotToBeInstalledIsEverDownloaded) {
  // 120 cycles for each of three cases, 360 in all. It must be a constant expression, or the
  // braced conversions to size_t below would be rejected as narrowing.
  constexpr int kCycles = 120;
  struct Case {
    const char* version;
    bool failedBefore;
    const char* state;
  };
  // The running version, an older one, and a newer one whose installation has already failed.
  const Case cases[] = {{"v0.14.3", false, "up_to_date"}, {"v0.13.9", false, "up_to_date"}, {"v0.15.0", true, "failed"}};
  Time completed = h.time.Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    standIn.Admin("DELETE", "/admin/received");
    OfferRelease(standIn, c.version, platform, 1000, 1);
    if (c.failedBefore) WriteResult(c.version, "failed", completed = completed.Add(1s));
    ScriptedTimer& timer = NewTimer();
    timer.timerWakes = kCycles;
    // After 120 timer wakes the next wait ends the task, so no check can run past the counted
    // ones.
    timer.stopAfterTimer = true;
    StartTask(timer);
    ASSERT_TRUE(timer.Asked(kCycles + 1));
    StopTask();
    // There are 121 waits but only 120 checks, as the last wait stops the task.
    EXPECT_EQ(ManifestRequests(), size_t{kCycles});
    EXPECT_EQ(Downloads(), 0u);
    EXPECT_EQ(applier.Calls(), 0u);
    EXPECT_EQ(Shown().State, c.state);
    std::lock_guard lock(timer.mu);
    EXPECT_EQ(timer.waits.front(), 5s);
    for (size_t i = 1; i < timer.waits.size(); ++i) {
      EXPECT_GE(timer.waits[i], 25min);
      EXPECT_LT(timer.waits[i], 35min);
    }
    // Fixed waits would give only two distinct values, the first 5 s and the repeated one. More
    // than 60 different values among 121 leave room for chance repeats.
    EXPECT_GT(std::set<Duration>(timer.waits.begin(), timer.waits.end()).size(), size_t{kCycles / 2})
        << "the waits are drawn at random";
    EXPECT_EQ(timer.nextCheckMismatches, 0);
  }
}

TEST_F(UpdateCheckTest, TheWaitIsTwentyFiveMinutesAndAUniformSpanBelowTenOrThirtyWithoutRandomness) {
  // Writes the number with its highest byte first: 3 becomes seven zero bytes and then a 3. The
  // runtime must read its random bytes in the same order for the expected waits to hold.
  auto bytesOf = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return b;
  };
  // Ten minutes in nanoseconds. Waits start at 25 minutes, so the largest is one nanosecond short
  // of 35.
  constexpr uint64_t kSpan = 600'000'000'000;
  struct Case {
    std::vector<std::vector<uint8_t>> draws;  // empty draw: the source fails
    Duration want;
  };
  // A draw is reduced modulo the span, so kSpan + 7 gives 7 ns. The largest 64-bit value lies in
  // the incomplete last stretch, which would favour small remainders, so it is thrown away and the
  // next draw, 3, is used.
  const Case cases[] = {
      {{bytesOf(0)}, 25min},
      {{bytesOf(kSpan - 1)}, 25min + Duration(kSpan - 1)},
      {{bytesOf(kSpan + 7)}, 25min + 7ns},
      // Above the last whole multiple of the span: drawn again.
      {{bytesOf(~uint64_t{0}), bytesOf(3)}, 25min + 3ns},
      {{{}}, 30min},
  };
  for (const Case& c : cases) {
    size_t next = 0;
    h.rt->updateRandom = [&](uint8_t* out, size_t n) -> sc::Status {
      // Running out of draws also counts as a failure, so a delay that draws too often falls back
      // to 30 minutes and misses the expected value.
      if (next >= c.draws.size() || c.draws[next].empty()) return Fail(Error::New("no randomness"));
      EXPECT_EQ(n, 8u);
      std::copy(c.draws[next].begin(), c.draws[next].end(), out);
      ++next;
      return Ok();
    };
    EXPECT_EQ(h.rt->updateCheckDelay(), c.want);
    // Shows how many draws were used: two when the first is rejected, none when the source fails,
    // as an empty draw is not counted.
    EXPECT_EQ(next, c.draws.size() - (c.draws.back().empty() ? 1 : 0));
  }
}

TEST_F(UpdateCheckTest, ConditionsThatChangeDuringTheDownloadStopTheInstallation) {
  OfferRelease(standIn, "v0.15.0", platform, 10'000, 1);
  // Holding the download gives the test a fixed point between the accepted manifest and the start
  // of the installation.
  standIn.AddRules(Json::array({{{"route", "download"}, {"hold", true}}}));
  sc::Status checked;
  // The check blocks for as long as the download is held, so it needs a thread of its own.
  // `checked` is read only after that thread has been joined.
  std::thread check([&] { checked = ManualCheck(); });
  ASSERT_TRUE(testing::WaitUntil([&] { return Downloads() == 1; }, "the held download"));
  EXPECT_EQ(Shown().State, "downloading");
  ASSERT_TRUE(h.rt->SetAutoUpdate(Context::Background(), false));
  // The new preference does not hide or cut short the running download; it takes effect when the
  // check decides whether to install.
  EXPECT_EQ(Shown().State, "downloading");
  standIn.Admin("POST", "/admin/release");
  testing::JoinWithin(check, "the check to end");
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(Shown().State, "available");
  EXPECT_EQ(applier.Calls(), 0u);
  EXPECT_EQ(StagingEntries(), std::vector<std::string>{});
}

TEST_F(UpdateCheckTest, TheSavedPreferenceIsRestoredAndAnUnreadableOneTurnsUpdatesOff) {
  // Stands in for a restart: a new runtime on the same store knows only what was saved there.
  auto restarted = [&] {
    auto rt = NewRuntime(*h.outbox, std::string(kRunning));
    EXPECT_TRUE(rt) << rt.error().text();
    (*rt)->installUpdateApplier(applier.Make(), install.Join("site-collector"));
    return std::move(*rt);
  };
  EXPECT_TRUE(restarted()->UpdateStatus().Enabled) << "on when nothing is saved";
  ASSERT_TRUE(h.rt->SetAutoUpdate(Context::Background(), false));
  EXPECT_FALSE(restarted()->UpdateStatus().Enabled);

  // A plain string where the policy record is expected, so the value is present but cannot be read
  // as a policy.
  ASSERT_TRUE(h.outbox->Save(Context::Background(), kUpdatePolicyKey, std::string("yes")));
  auto rt = restarted();
  sc::UpdateStatus s = rt->UpdateStatus();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.State, "disabled");
  EXPECT_EQ(s.LastError,
            "The saved update preference could not be read. Automatic updates are off; save the preference here to "
            "recover.");

  // Saving replaces the unreadable value, which clears the error at once; the restart below shows
  // that the stored value is good again.
  ASSERT_TRUE(rt->SetAutoUpdate(Context::Background(), true));
  s = rt->UpdateStatus();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.State, "idle");
  EXPECT_EQ(s.LastError, "");
  EXPECT_TRUE(restarted()->UpdateStatus().Enabled);
}

TEST_F(UpdateCheckTest, TheApplierIsInstalledForTheRunningExecutablesStagingFolder) {
  auto rt = NewRuntime(*h.outbox, std::string(kRunning));
  ASSERT_TRUE(rt);
  (*rt)->SetUpdateApplier(nullptr);
  EXPECT_FALSE((*rt)->UpdateStatus().Supported);
  EXPECT_EQ((*rt)->UpdateStatus().State, "external_update_required");
  // Without an applier the two calls are refused for different reasons, while CheckUpdates simply
  // succeeds and sends nothing.
  EXPECT_EQ(ErrorOf((*rt)->RequestUpdateCheck()), errExternalUpdate);
  EXPECT_EQ(ErrorOf((*rt)->SetAutoUpdate(Context::Background(), false)), errUpdatesNeedService);
  ASSERT_TRUE((*rt)->CheckUpdates(Context::Background())) << "a check without an applier does nothing";
  EXPECT_EQ(ManifestRequests(), 0u);

  (*rt)->SetUpdateApplier(applier.Make());
  EXPECT_TRUE((*rt)->UpdateStatus().Supported);
  EXPECT_EQ((*rt)->UpdateStatus().State, "idle");
  // SetUpdateApplier is given no path, so the staging folder must come from the executable of this
  // test process.
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  // These members belong to the runtime's locked state, so they are read under its lock.
  std::lock_guard lock((*rt)->mu);
  EXPECT_EQ((*rt)->updateStageRoot, UpdateStagingFolder(*exe));
  EXPECT_EQ((*rt)->updatePlatform, UpdatePlatform());
}

TEST(UpdateStatusTest, ADevelopmentBuildNeverChecks) {
  testing::RuntimeHarness h;  // version "1.2.3"
  testing::TempDir install;
  FakeApplier applier;
  // The applier is installed as in the fixture, and no pairing is made. The state still names the
  // development build, so that reason comes before a missing pairing.
  h.rt->installUpdateApplier(applier.Make(), install.Join("site-collector"));
  EXPECT_EQ(h.rt->UpdateStatus().State, "development_build");
  ASSERT_TRUE(h.rt->CheckUpdates(Context::Background()));
  EXPECT_EQ(h.rt->UpdateStatus().State, "development_build");
  // No time is recorded, so the call above returned success without counting as a check.
  EXPECT_EQ(h.rt->UpdateStatus().LastCheckedAt, std::nullopt);
}

}  // namespace
}  // namespace sc
