// The collector as a systemd service, as real processes: `service` with a
// recording `systemctl` (no systemd runs here), and the notify protocol on
// a datagram socket named by NOTIFY_SOCKET.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/http_client.h"
#include "testing/scoped_env.h"
#include "testing/systemd_stub.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::RunProgram;

// Used both to launch the collector and to build the expected ExecStart text, so the generated
// unit must name the same path the tests run.
const std::string kBinary = testing::CollectorBinary();

using testing::SystemdStub;

// Each command runs as a process of its own, so the steps share state only through the stub's
// folder: the unit file, the `show` answer and the recorded calls. Their order matters, because
// the call log is compared as a whole near the end.
TEST(SystemdServiceProcessTest, ServiceCommandsManageTheUnit) {
  SystemdStub stub;
  const std::string data = stub.dir.Join("data dir");
  auto installed = RunProgram(kBinary, {"service", "install", "-data-dir", data, "-listen", "127.0.0.1:18766"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out + installed.err, "");
  const std::string unit = stub.Unit();
  // The newline on both sides makes the search match a whole line, not part of a longer setting.
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestart=on-failure\nRestartSec=10\n"), std::string::npos) << unit;
  // The data folder contains a space, so its argument must be quoted in the unit. The storage
  // limit was not given to install, yet it is written out: 10737418240 is 10 * 1024^3 bytes.
  EXPECT_NE(unit.find("\nExecStart=" + kBinary + " -data-dir \"" + data +
                      "\" -listen 127.0.0.1:18766 -storage-limit-bytes 10737418240\n"),
            std::string::npos)
      << unit;

  auto twice = RunProgram(kBinary, {"service", "install", "-data-dir", stub.dir.Join("other")});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("already exists"), std::string::npos) << twice.err;
  EXPECT_EQ(stub.Unit(), unit) << "a second install changes nothing";

  // The stub's unit state comes from this file. Active is printed as 4 and inactive, further down,
  // as 1, the numbers Windows uses for running and stopped.
  testing::WriteFile(stub.dir.Join("show"), "ActiveState=active\nMainPID=7\nExecMainStatus=0\n");
  auto status = RunProgram(kBinary, {"service", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "korval-site-collector: 4\n");
  auto refused = RunProgram(kBinary, {"service", "uninstall"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("stop the service before uninstalling it"), std::string::npos) << refused.err;
  EXPECT_EQ(stub.Unit(), unit);

  EXPECT_EQ(RunProgram(kBinary, {"service", "start"}).status, 0);
  EXPECT_EQ(RunProgram(kBinary, {"service", "stop"}).status, 0);
  // The recorded start and stop run no real unit, so the test itself switches the state to
  // inactive; uninstall refuses while it is active.
  testing::WriteFile(stub.dir.Join("show"), "ActiveState=inactive\nMainPID=0\nExecMainStatus=0\n");
  EXPECT_EQ(RunProgram(kBinary, {"service", "status"}).out, "korval-site-collector: 1\n");
  EXPECT_EQ(RunProgram(kBinary, {"service", "uninstall"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(stub.units + "/korval-site-collector.service"));
  const std::string show = "show --property=ActiveState,MainPID,ExecMainStatus korval-site-collector.service\n";
  // The first two queries belong to the status and the refused uninstall: no disable follows them,
  // so the refusal came before anything was changed. The last two belong to the second status and
  // the uninstall that succeeds.
  EXPECT_EQ(stub.Calls(), "daemon-reload\nenable korval-site-collector.service\ndaemon-reload\n" + show + show +
                              "start --no-block korval-site-collector.service\n"
                              "stop --no-block korval-site-collector.service\n" +
                              show + show + "disable korval-site-collector.service\ndaemon-reload\n");
  // Runs after the log was compared, so its own calls don't count there.
  auto gone = RunProgram(kBinary, {"service", "status"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("the service korval-site-collector is not installed"), std::string::npos) << gone.err;
}

// The unit shipped in the Debian package is the one `service install`
// writes for the packaged executable and data folder.
TEST(SystemdServiceProcessTest, PackagedUnitIsTheInstalledOne) {
  SystemdStub stub;
  auto installed = RunProgram(kBinary, {"service", "install", "-data-dir", "/var/lib/korval-site-collector"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  std::string unit = stub.Unit();
  const std::string exec = "ExecStart=" + kBinary + " ";
  // Must stop the test here, since replacing at npos would throw.
  ASSERT_NE(unit.find(exec), std::string::npos);
  unit.replace(unit.find(exec), exec.size(), "ExecStart=/usr/bin/site-collector ");
  // The comparison is exact, so a change to the text install generates needs the same change in
  // the packaged file.
  EXPECT_EQ(testing::ReadWholeFile(std::string(SC_SOURCE_DIR) + "/packaging/korval-site-collector.service"), unit);
}

// The receiving end of the notify protocol. Datagrams keep their boundaries, so one read gives one
// message, and those sent before a read wait in the socket's queue.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed first because the copy below brings no terminator with the path.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Without this limit a collector that never notifies would hang the test; on expiry recv
    // returns -1 and Next gives an empty string.
    const timeval limit{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifySocket() { close(fd_); }
  // The next message within 20 s (empty when none came).
  std::string Next() {
    char buf[256];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // A message already queued, without waiting.
  std::string Pending() {
    char buf[256];
    // The flag overrides the 20 s limit, so an empty result speaks only for this moment. It proves
    // silence once the sender has exited.
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

// The socket is bound and the variable set before the collector starts, as the child inherits its
// environment at launch and needs an address to send to.
TEST(SystemdServiceProcessTest, NotifiesReadyOnceHealthyAndStoppingOnTermination) {
  testing::TempDir dir;
  const std::string socketPath = dir.Join("notify");
  NotifySocket notify(socketPath);
  testing::ScopedEnv env("NOTIFY_SOCKET", socketPath);
  const int port = testing::FreePort();
  // As ExecStart runs it: the options alone, no subcommand.
  testing::ChildProcess collector(kBinary, {"-data-dir", dir.Join("data"), "-listen",
                                            "127.0.0.1:" + std::to_string(port), "-storage-limit-bytes", "1048576"});
  ASSERT_EQ(notify.Next(), "READY=1") << collector.Stderr();
  // Ready means the listener answers at once.
  const auto health = testing::Get(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ready\":true,\"version\":\"v0.14.3\"}\n");
  collector.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(collector.Wait(30s), 0) << collector.Stderr();
  // The process has exited, so nothing more can arrive: READY=1 and STOPPING=1 were the only
  // messages.
  EXPECT_EQ(notify.Pending(), "");
  EXPECT_FALSE(testing::Get(port, "/healthz").ok) << "listener closed";
}

// A plain file takes the data folder's place, which makes the start fail. RunProgram returns the
// exit status, so the process is over when the queue is checked and no wait is needed.
TEST(SystemdServiceProcessTest, AFailedStartExitsWithOneAndNeverNotifiesReady) {
  testing::TempDir dir;
  const std::string socketPath = dir.Join("notify");
  NotifySocket notify(socketPath);
  testing::ScopedEnv env("NOTIFY_SOCKET", socketPath);
  const std::string notAFolder = dir.Join("data");
  testing::WriteFile(notAFolder, "a file where the data folder should be\n");
  auto r = RunProgram(kBinary, {"-data-dir", notAFolder, "-listen", "127.0.0.1:" + std::to_string(testing::FreePort())});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err, "") << "the error reaches the journal";
  EXPECT_EQ(notify.Pending(), "") << "no READY=1, nor anything else";
}

}  // namespace
}  // namespace sc
