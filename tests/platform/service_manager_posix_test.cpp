// The service facility under systemd, with `systemctl` replaced by a
// recording stub (no systemd runs here) and the unit folder in a temporary
// folder; the notify protocol on real datagram sockets.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/service_manager.h"
#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/scoped_env.h"
#include "testing/systemd_stub.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc::service {
namespace {

using namespace std::chrono_literals;

using testing::SystemdStub;

// The data folder has a space in its name, so the command line built from these settings needs
// quotes around one argument and none around the others.
Settings CollectorSettings(const std::string& program) {
  return {"korval-site-collector", "Korval Site Collector", "Read-only generator collection with a durable local queue",
          program, {"-data-dir", "/var/lib/korval site", "-listen", "127.0.0.1:8766", "-storage-limit-bytes", "10737418240"}};
}

TEST(SystemdServiceTest, InstallWritesAnEnabledNotifyUnit) {
  SystemdStub stub;
  auto manager = Manager::Connect(kManagerAll);
  ASSERT_TRUE(manager);
  auto record = BuildCreateRecord(CollectorSettings("/usr/bin/site-collector"));
  ASSERT_TRUE(record) << record.error().text();
  // Quotes appear just where a word needs them: around the folder with the space, and not around
  // the program path or the numbers.
  EXPECT_EQ(record->commandLine,
            R"(/usr/bin/site-collector -data-dir "/var/lib/korval site" -listen 127.0.0.1:8766 )"
            "-storage-limit-bytes 10737418240");
  auto svc = (*manager)->Create(*record);
  ASSERT_TRUE(svc) << svc.error().text();
  // Two restart delays and a reset period are handed over, but the unit below has room for one
  // delay: RestartSec=10 comes from the first, and neither 30 s nor 24 h appears in it.
  ASSERT_TRUE((*svc)->SetFailureActions(BuildFailureActions({{10s, 30s}, 24h, true})));
  ASSERT_TRUE((*svc)->SetFailureActionsFlag(true));
  const std::string path = stub.units + "/korval-site-collector.service";
  // The file is read after both failure settings were applied, so the text holds what Create wrote
  // together with the restart lines. The whole text is compared, which makes the order of sections
  // and keys part of the check.
  EXPECT_EQ(testing::ReadWholeFile(path),
            "# Korval Site Collector: Read-only generator collection with a durable local queue\n"
            "[Unit]\n"
            "Description=Korval Site Collector\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/usr/bin/site-collector -data-dir \"/var/lib/korval site\" -listen 127.0.0.1:8766 "
            "-storage-limit-bytes 10737418240\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            "UMask=0077\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The unit is readable by all but writable by its owner only, unlike the files of the service,
  // which UMask=0077 keeps private.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Create reloads systemd and then enables the unit. Two setters follow, yet just one more reload
  // is recorded.
  EXPECT_EQ(stub.Calls(), "daemon-reload\nenable korval-site-collector.service\ndaemon-reload\n");
  auto actions = (*svc)->QueryFailureActions();
  ASSERT_TRUE(actions);
  // Delays are kept in milliseconds: 10 s becomes 10000. The record is narrower than the one set,
  // since the 30 s action was not kept.
  EXPECT_EQ(actions->actions, (std::vector<FailureActionsRecord::Action>{{1, 10000}}))
      << "systemd keeps one restart delay";

  // A second install changes nothing and fails.
  auto again = (*manager)->Create(*record);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "unit " + path + " already exists");
  // The list of calls has not grown, so the existing file is noticed before systemctl is run at
  // all.
  EXPECT_EQ(stub.Calls(), "daemon-reload\nenable korval-site-collector.service\ndaemon-reload\n");
}

TEST(SystemdServiceTest, CommandLinesSplitBackIntoTheirWords) {
  // Each word is one that quoting can get wrong: empty, with a space, with quotes or a backslash,
  // or with % and $, which systemd would otherwise expand in ExecStart. The accented word checks
  // that bytes outside ASCII pass unchanged.
  const std::vector<std::string> args = {"", "a b", "quote\"d", "back\\slash", "100%", "$HOME", "${X}",
                                         "ünïcödé", "'single'"};
  auto record = BuildCreateRecord({"n", "N", "", "/opt/k k/bin/site-collector", args});
  ASSERT_TRUE(record) << record.error().text();
  auto words = SplitCommandLine(record->commandLine);
  ASSERT_TRUE(words) << words.error().text();
  // The program path is the first word of the line and has a space too, so it goes through the
  // same quoting as the arguments.
  std::vector<std::string> expected{"/opt/k k/bin/site-collector"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(*words, expected) << record->commandLine;
  EXPECT_EQ(BuildCreateRecord({"n", "N", "", "site-collector", {}}).error().text(), "program path is not absolute");
  // Control characters are refused and not escaped. A unit file is read line by line, so a raw
  // line break inside an argument would end the ExecStart line early.
  EXPECT_FALSE(BuildCreateRecord({"n", "N", "", "/bin/x", {"line\nbreak"}}));
  EXPECT_FALSE(BuildCreateRecord({"n", "N", "", "/bin/x", {"tab\there"}}));
}

TEST(SystemdServiceTest, StatesStartStopAndRemoval) {
  SystemdStub stub;
  auto manager = Manager::Connect(kManagerAll);
  ASSERT_TRUE(manager);
  // Nothing has been created yet, so Open must name the absent service and not return a handle
  // that fails later.
  auto missing = (*manager)->Open("korval-site-collector", kAccessAll);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "the service korval-site-collector is not installed");

  auto svc = (*manager)->Create(*BuildCreateRecord(CollectorSettings("/usr/bin/site-collector")));
  ASSERT_TRUE(svc);
  auto opened = (*manager)->Open("korval-site-collector", kAccessAll);
  ASSERT_TRUE(opened);
  struct Case {
    std::string active;
    State state;
  };
  // Five systemd states map onto four of ours: both "inactive" and "failed" count as stopped, and
  // the exit status tells them apart.
  for (const auto& c : {Case{"active", State::kRunning}, Case{"activating", State::kStartPending},
                        Case{"deactivating", State::kStopPending}, Case{"inactive", State::kStopped},
                        Case{"failed", State::kStopped}}) {
    // Show sets what the stub answers to the next "systemctl show". The same process id and exit
    // status come with each state, so they must be passed on whatever the state is.
    stub.Show("ActiveState=" + c.active + "\nMainPID=42\nExecMainStatus=2\n");
    auto st = (*opened)->QueryStatus();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->state, c.state) << c.active;
    EXPECT_EQ(st->processId, 42u);
    EXPECT_EQ(st->win32ExitCode, 2u);
  }
  ASSERT_TRUE((*opened)->Start());
  ASSERT_TRUE((*opened)->Control(kControlStop));
  // Interrogate succeeds without running systemctl: the list of calls at the end has nothing
  // between stop and the first disable. The same holds for the command line query that follows.
  ASSERT_TRUE((*opened)->Control(kControlInterrogate));
  auto line = (*opened)->QueryCommandLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, BuildCreateRecord(CollectorSettings("/usr/bin/site-collector"))->commandLine);

  // While this file exists, the stub's disable fails with the file's text as its message. The
  // expected error below has that text without its final line break.
  testing::WriteFile(stub.dir.Join("fail-disable"), "Failed to disable unit: Access denied\n");
  auto refused = (*opened)->Delete();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "systemctl disable korval-site-collector.service: exit status 1: Failed to disable unit: Access denied");
  // Disabling comes before the file is removed, so a refusal leaves the service installed and
  // Delete can be tried again.
  EXPECT_TRUE(std::filesystem::exists(stub.units + "/korval-site-collector.service")) << "kept when refused";
  std::filesystem::remove(stub.dir.Join("fail-disable"));
  ASSERT_TRUE((*opened)->Delete());
  EXPECT_FALSE(std::filesystem::exists(stub.units + "/korval-site-collector.service"));
  // One show per state in the loop, then start and stop with --no-block, so neither call waits for
  // the service to get there. Disable appears twice, once refused and once accepted, and just the
  // accepted one is followed by a reload.
  EXPECT_EQ(stub.Calls(),
            "daemon-reload\nenable korval-site-collector.service\n"
            "show --property=ActiveState,MainPID,ExecMainStatus korval-site-collector.service\n"
            "show --property=ActiveState,MainPID,ExecMainStatus korval-site-collector.service\n"
            "show --property=ActiveState,MainPID,ExecMainStatus korval-site-collector.service\n"
            "show --property=ActiveState,MainPID,ExecMainStatus korval-site-collector.service\n"
            "show --property=ActiveState,MainPID,ExecMainStatus korval-site-collector.service\n"
            "start --no-block korval-site-collector.service\n"
            "stop --no-block korval-site-collector.service\n"
            "disable korval-site-collector.service\n"
            "disable korval-site-collector.service\n"
            "daemon-reload\n");
}

TEST(SystemdServiceTest, WrittenUnitPassesSystemdsOwnCheck) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  SystemdStub stub;
  auto manager = Manager::Connect(kManagerAll);
  // The executable must exist for the check: this test program stands in.
  auto svc = (*manager)->Create(*BuildCreateRecord(CollectorSettings(*ExecutablePath())));
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*svc)->SetFailureActions(BuildFailureActions({{10s, 30s}, 24h, true})));
  auto r = testing::RunProgram("/usr/bin/systemd-analyze",
                               {"verify", stub.units + "/korval-site-collector.service"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Warnings can come with exit status 0, so the output has to be empty as well.
  EXPECT_EQ(r.out + r.err, "") << "no diagnostics";
}

// A datagram socket for NOTIFY_SOCKET: a path, or an abstract name.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(std::string name) : name_(std::move(name)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    // The length covers the name's bytes and no terminator. For an abstract name each counted byte
    // is part of the name, so one extra zero would bind a different address from the one the
    // sender uses.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    // In NOTIFY_SOCKET a leading @ stands for the zero byte that marks an abstract name. It is
    // swapped after the copy, and the length stays the same.
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0) << std::strerror(errno);
    // Without a limit, a message that never came would hang the test in recv.
    const timeval limit{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifyReceiver() { close(fd_); }
  // The next message; empty after 20 s without one.
  std::string Next() {
    char buf[512];
    // On a datagram socket one recv takes exactly one message, so two sent in a row are never
    // joined.
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(SystemdNotifyTest, MessagesReachPathAndAbstractSockets) {
  testing::TempDir dir;
  // Abstract names have no folder to keep them apart, so the process id prevents a clash between
  // test programs running at once.
  const std::string abstractName = "@sc-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {dir.Join("notify"), abstractName}) {
    SCOPED_TRACE(name);
    NotifyReceiver receiver(name);
    testing::ScopedEnv env("NOTIFY_SOCKET", name);
    EXPECT_TRUE(*IsServiceProcess());
    // Both messages are sent before either is read: they wait in the socket's queue and come out
    // in the order sent.
    ASSERT_TRUE(NotifySystemd("READY=1"));
    ASSERT_TRUE(NotifySystemd("STOPPING=1"));
    EXPECT_EQ(receiver.Next(), "READY=1");
    EXPECT_EQ(receiver.Next(), "STOPPING=1");
  }
  // The variable is set but no socket is bound at that path, so the failed send must be reported
  // and not swallowed.
  testing::ScopedEnv gone("NOTIFY_SOCKET", dir.Join("nobody-listens"));
  EXPECT_FALSE(NotifySystemd("READY=1"));
  // With nullopt the variable is removed. IsServiceProcess then turns false, and notifying becomes
  // a success that does nothing.
  testing::ScopedEnv unset("NOTIFY_SOCKET", std::nullopt);
  EXPECT_FALSE(*IsServiceProcess());
  EXPECT_TRUE(NotifySystemd("READY=1")) << "nothing to notify outside systemd";
}

TEST(SystemdNotifyTest, RunServiceReportsReadyAndStoppingAndTakesTerminationAsStop) {
  testing::TempDir dir;
  NotifyReceiver receiver(dir.Join("notify"));
  testing::ScopedEnv env("NOTIFY_SOCKET", dir.Join("notify"));
  // The latch lets run wait until control has been called with the stop.
  testing::Latch stopAsked;
  Handler h;
  h.control = [&](uint32_t c) {
    if (c == kControlStop) stopAsked.Open();
  };
  h.run = [&](const std::function<void(const Report&)>& report) -> uint32_t {
    report({State::kStartPending, 0, 0});
    report({State::kRunning, kAcceptStop | kAcceptShutdown, 0});
    // The signal goes to the test program itself. RunService must have taken over SIGTERM by the
    // time run reports kRunning, as its default action would end the whole program.
    kill(getpid(), SIGTERM);
    // If no stop arrives, run returns 9, and the check for 2 below fails.
    if (!stopAsked.Wait("the termination signal arrives as a stop")) return 9;
    report({State::kStopPending, 0, 0});
    return 2;
  };
  auto code = RunService("korval-site-collector", h);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2u);
  // The first message is READY=1 although kStartPending was reported before it, so that state
  // sends nothing to systemd.
  EXPECT_EQ(receiver.Next(), "READY=1");
  EXPECT_EQ(receiver.Next(), "STOPPING=1");
}

}  // namespace
}  // namespace sc::service
