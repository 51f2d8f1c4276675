// The collector under the real service control manager (Windows, or Wine
// in CI), as real processes: `site-collector service ...` commands, the
// service process the manager starts, and the manager's own view of it.
//
// Under Wine the programs are copied to the C: drive of the prefix (the
// root of drive Z:, the Linux file system, reads as a reparse point), and
// the service gets its options from its command line only (Wine's manager
// fixes the services' environment when its first service starts).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/service.h"
#include "platform/system_error.h"
#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/http_client.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/wine.h"

namespace sc::app {
namespace {

using namespace std::chrono_literals;
using service::State;
using testing::RunProgram;

// What a program printed, its line ends as on Linux (standard output is in
// text mode on Windows).
std::string Printed(std::string text) {
  std::erase(text, '\r');
  return text;
}

// "2026/12/15 11:11:35 text\n" lines: the texts.
std::vector<std::string> LogTexts(const std::string& err) {
  static const std::regex line(R"((?:^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\r\n]*))");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::RemoveCollectorService(); }
  void TearDown() override { testing::RemoveCollectorService(); }

  testing::TempDir dir_;
  const std::string program_ = testing::InstallCopy(dir_, testing::BuildProgram("site-collector.exe"));
  const int port_ = testing::FreePort();
  const std::string listen_ = "127.0.0.1:" + std::to_string(port_);
  const std::string data_ = dir_.Join("data");
};

TEST_F(ServiceTest, InstallStartStatusStopUninstall) {
  auto installed = RunProgram(program_, {"service", "install", "-data-dir", data_, "-listen", listen_});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "");
  if (testing::UnderWine()) {
    // Wine's manager keeps no non-crash failure flag: install says so once
    // and succeeds.
    const auto lines = LogTexts(installed.err);
    ASSERT_EQ(lines.size(), 1u) << installed.err;
    EXPECT_TRUE(lines[0].starts_with("service installed; restart after a failure reported by the collector itself "
                                     "is not available: the service manager does not support this setting: "))
        << lines[0];
  } else {
    EXPECT_EQ(installed.err, "");
  }

  auto svc = openCollectorService(service::kAccessAll);
  ASSERT_TRUE(svc) << svc.error().text();
  auto line = (*svc)->QueryCommandLine();
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_TRUE(line->ends_with(" -data-dir " + data_ + " -listen " + listen_ + " -storage-limit-bytes 10737418240"))
      << *line;
  InstalledCollector back = installedOptions(**svc);
  ASSERT_TRUE(back.status) << back.status.error().text();
  EXPECT_EQ(back.executable, program_);
  EXPECT_EQ(back.opts.dataDir, data_);
  EXPECT_EQ(back.opts.listen, listen_);
  EXPECT_EQ(back.opts.storageLimit, 10737418240);

  // The restart actions as the manager keeps them, where it reports them.
  auto actions = (*svc)->QueryFailureActions();
  if (testing::UnderWine()) {
    ASSERT_FALSE(actions) << "Wine 8 reports no failure actions";
    EXPECT_TRUE(Is(actions.error(), service::errSettingUnsupported)) << actions.error().text();
  } else {
    ASSERT_TRUE(actions) << actions.error().text();
    EXPECT_EQ(actions->resetPeriodSeconds, 86400u);
    EXPECT_EQ(actions->actions, (std::vector<service::FailureActionsRecord::Action>{{1, 10000}, {1, 30000}}));
    EXPECT_TRUE(actions->failureActionsOnNonCrashFailures);
  }

  // A second install is the manager's error and changes nothing.
  auto twice = RunProgram(program_, {"service", "install", "-data-dir", dir_.Join("other"), "-listen", "127.0.0.1:1"});
  EXPECT_EQ(twice.status, 1);
  // The manager's own words (Windows and Wine word them differently).
  const std::string exists = SystemError("", ERROR_SERVICE_EXISTS).text();
  EXPECT_EQ(LogTexts(twice.err), std::vector<std::string>{exists});
  EXPECT_EQ(*(*svc)->QueryCommandLine(), *line);

  auto status = RunProgram(program_, {"service", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(Printed(status.out), "KorvalSiteCollector: 1\n");

  auto started = RunProgram(program_, {"service", "start"});
  ASSERT_EQ(started.status, 0) << started.err;
  auto running = testing::AwaitState(**svc, State::kRunning);
  ASSERT_TRUE(running.reached) << running.Describe();
  status = RunProgram(program_, {"service", "status"});
  EXPECT_EQ(Printed(status.out), "KorvalSiteCollector: 4\n");
  const auto health = testing::Get(port_, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ready\":true,\"version\":\"v0.14.3\"}\n");
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    EXPECT_TRUE(waitCollectorHealth(ctx, listen_, "0.14.3"));
  }
  const auto pid = (*svc)->QueryStatus()->processId;
  EXPECT_NE(pid, 0u);

  auto refused = RunProgram(program_, {"service", "uninstall"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(LogTexts(refused.err), std::vector<std::string>{"stop the service before uninstalling it"});
  EXPECT_TRUE(openCollectorService(service::kAccessQueryStatus)) << "still installed";

  auto stopped = RunProgram(program_, {"service", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  auto end = testing::AwaitState(**svc, State::kStopped);
  ASSERT_TRUE(end.reached) << end.Describe();
  EXPECT_EQ(end.last.win32ExitCode, 0u);
  EXPECT_TRUE(testing::ProcessEnds(pid)) << "the service process is gone";
  status = RunProgram(program_, {"service", "status"});
  EXPECT_EQ(Printed(status.out), "KorvalSiteCollector: 1\n");
  EXPECT_FALSE(testing::Get(port_, "/healthz").ok);

  svc->reset();
  auto removed = RunProgram(program_, {"service", "uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  auto gone = openCollectorService(service::kAccessQueryStatus);
  ASSERT_FALSE(gone);
  const std::string missing = SystemError("", ERROR_SERVICE_DOES_NOT_EXIST).text();
  EXPECT_EQ(gone.error().text(), missing);
  auto again = RunProgram(program_, {"service", "status"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(LogTexts(again.err), std::vector<std::string>{missing});
}

TEST_F(ServiceTest, AStartFailureEndsWithExitCodeOneAndNeverRuns) {
  // A file where the data folder should be: the store cannot open.
  testing::WriteFile(data_, "not a folder\n");
  auto installed = RunProgram(program_, {"service", "install", "-data-dir", data_, "-listen", listen_});
  ASSERT_EQ(installed.status, 0) << installed.err;
  auto svc = openCollectorService(service::kAccessAll);
  ASSERT_TRUE(svc);
  ASSERT_EQ(RunProgram(program_, {"service", "start"}).status, 0);
  auto end = testing::AwaitState(**svc, State::kStopped, {State::kStartPending});
  ASSERT_TRUE(end.reached) << end.Describe();
  EXPECT_EQ(end.last.win32ExitCode, 1u);
  EXPECT_FALSE(end.seen.contains(State::kRunning)) << end.Describe();
  EXPECT_FALSE(testing::Get(port_, "/healthz").ok);
}

TEST_F(ServiceTest, AStopThatOutlastsTwentySecondsEndsWithExitCodeTwo) {
  const std::string slow = testing::InstallCopy(dir_, testing::BuildProgram("site-collector-slow-stop.exe", true));
  auto installed = RunProgram(slow, {"service", "install", "-data-dir", data_, "-listen", listen_});
  ASSERT_EQ(installed.status, 0) << installed.err;
  auto svc = openCollectorService(service::kAccessAll);
  ASSERT_TRUE(svc);
  ASSERT_EQ(RunProgram(slow, {"service", "start"}).status, 0);
  auto running = testing::AwaitState(**svc, State::kRunning);
  ASSERT_TRUE(running.reached) << running.Describe();
  const auto pid = running.last.processId;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProgram(slow, {"service", "stop"}).status, 0);
  auto end = testing::AwaitState(**svc, State::kStopped, {State::kRunning, State::kStopPending}, 60s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(end.reached) << end.Describe();
  EXPECT_EQ(end.last.win32ExitCode, 2u);
  EXPECT_GE(took, 19s) << "the limit is 20 s";
  EXPECT_TRUE(testing::ProcessEnds(pid)) << "the process ends with its service";
}

// The desktop start with the real manager, its shell replaced by a
// recorder.
TEST_F(ServiceTest, DesktopStartOpensTheSetupPageOfTheHealthyService) {
  std::vector<std::string> opened;
  Desktop desktop = SystemDesktop();
  desktop.open = [&](const std::string& url) {
    opened.push_back(url);
    return Ok();
  };
  auto none = launchCollectorWith(desktop);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kNotInstalledText);

  ASSERT_EQ(RunProgram(program_, {"service", "install", "-data-dir", data_, "-listen", listen_}).status, 0);
  auto stopped = launchCollectorWith(desktop);  // installed, not running: the 5 s health wait runs out
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kNotReadyText);
  EXPECT_TRUE(opened.empty());

  ASSERT_EQ(RunProgram(program_, {"service", "start"}).status, 0);
  auto svc = openCollectorService(service::kAccessAll);
  ASSERT_TRUE(testing::AwaitState(**svc, State::kRunning).reached);
  ASSERT_TRUE(launchCollectorWith(desktop));
  EXPECT_EQ(opened, std::vector<std::string>{"http://" + listen_ + "/"});

  // And as a person starts it: the program without arguments asks the
  // system's shell, whose handler for web pages the test replaces (in
  // Wine's registry; Windows keeps the user's choice elsewhere).
  if (!testing::UnderWine()) return;
  testing::UrlRecorder recorder(dir_.Join("url.txt"));
  auto launched = RunProgram(program_, {});
  EXPECT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(recorder.Await(), "http://" + listen_ + "/");
}

TEST(ServiceProcessTest, ThisTestIsNoService) {
  auto isService = service::IsServiceProcess();
  ASSERT_TRUE(isService) << isService.error().text();
  EXPECT_FALSE(*isService);
  // Outside the manager the dispatcher refuses to run.
  service::Handler h{[](uint32_t) {}, [](const auto&) { return 0u; }};
  EXPECT_FALSE(service::RunService("KorvalSiteCollector", h));
}

}  // namespace
}  // namespace sc::app
