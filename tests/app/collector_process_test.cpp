// The executable as a user runs it: a real child process, real sockets.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RunProgram;

const std::string kBinary = testing::CollectorBinary();

// "2026/12/15 11:11:35 text\n"
void ExpectOneLogLine(const std::string& err, const std::string& text) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  std::smatch m;
  // A fatal assertion leaves only this helper, before the unfilled match is read; the calling test
  // goes on with its next case.
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  EXPECT_EQ(m[1].str(), text);
}

TEST(CollectorProcessTest, VersionPrintsOneLineAndOpensNothing) {
  testing::TempDir dir;
  const std::string data = dir.path() + "/data";
  auto r = RunProgram(kBinary, {"-version", "-data-dir", data});
  EXPECT_EQ(r.status, 0);
  // The whole output must match, so a second line would fail. The version is written out here and
  // again in the health body below, and both must follow a new release.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(v0\.14\.3 \([0-9a-f]{40}, \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\)\n)")))
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(data)) << "no store opened";
}

TEST(CollectorProcessTest, StartFailuresAreOneLogLineAndStatusOne) {
  testing::TempDir dir;
  const std::string data = dir.path() + "/data";
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // 1048575 is one byte short of 1 MiB (1048576), the value the console test below starts with.
  // "localhost" is refused although it usually means loopback, because it is a name and not an IP
  // address.
  const Case cases[] = {
      {{"run", "extra"}, "unexpected arguments"},
      {{"run", "-storage-limit-bytes", "1048575"}, "storage limit must be at least 1 MiB"},
      {{"run", "-data-dir", data, "-listen", "0.0.0.0:8766"},
       "address 0.0.0.0:8766: setup UI must bind an explicit loopback IP"},
      {{"run", "-data-dir", data, "-listen", "localhost:8766"},
       "address localhost:8766: setup UI must bind an explicit loopback IP"},
      {{"service"}, "usage: site-collector service install|start|stop|status|uninstall [-data-dir DIR]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = RunProgram(kBinary, c.args);
    EXPECT_EQ(r.status, 1);
    ExpectOneLogLine(r.err, c.text);
  }
  // Only the two listen cases pass this directory, so its absence speaks for them and not for the
  // others.
  EXPECT_FALSE(std::filesystem::exists(data)) << "listen address is checked before the store is opened";
}

TEST(CollectorProcessTest, CorruptStoreFailsStartAndIsLeftUntouched) {
  testing::TempDir dir;
  const std::string data = dir.path() + "/data";
  std::filesystem::create_directories(data);
  const std::string file = data + "/collector.sqlite";
  const std::string garbage = "this is not a database, but an operator's precious file\n";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }
  // A free port and a valid loopback address leave the corrupt file as the expected reason for the
  // failure.
  auto r = RunProgram(kBinary, {"run", "-data-dir", data, "-listen", "127.0.0.1:" + std::to_string(testing::FreePort())});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(file), std::string::npos) << "the error names the file: " << r.err;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  std::string after(256, '\0');
  // The buffer is larger than the text written, so bytes appended to the file would show up in the
  // comparison as well as changed ones.
  after.resize(std::fread(after.data(), 1, after.size(), f));
  std::fclose(f);
  EXPECT_EQ(after, garbage);
  // The one entry is the corrupt file itself; a journal or a renamed copy beside it would raise
  // the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), std::filesystem::directory_iterator()), 1)
      << "nothing else left behind";
}

bool WaitHealthy(int port, testing::RawResponse& last) {
  // Up to 400 tries with 25 ms between them give the collector about 10 seconds, plus the time the
  // requests take. `last` keeps the latest response, also when the wait fails.
  for (int i = 0; i < 400; ++i) {
    last = testing::Get(port, "/healthz");
    if (last.status == 200) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The parameter is the number of the signal that stops the collector.
class ConsoleRunTest : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleRunTest, AnswersHealthAndStopsCleanlyOnSignal) {
  testing::TempDir dir;
  const std::string data = dir.path() + "/data";
  const int port = testing::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  ChildProcess collector(kBinary, {"run", "-data-dir", data, "-listen", listen, "-storage-limit-bytes", "1048576"});
  testing::RawResponse health;
  // Waiting for health comes first: the checks below need the store to exist and the address to be
  // taken, and the signal should meet a running collector.
  ASSERT_TRUE(WaitHealthy(port, health)) << collector.Stderr();
  EXPECT_EQ(health.body, "{\"ready\":true,\"version\":\"v0.14.3\"}\n");

  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the directory and the database
  // must be open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((data + "/collector.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second collector on the same address fails and leaves nothing open.
  auto second = RunProgram(kBinary, {"run", "-data-dir", dir.path() + "/other", "-listen", listen});
  // The second collector has its own data directory, so the failure comes from the address in use
  // and not from a shared store.
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("listen tcp " + listen), std::string::npos) << second.err;

  collector.Signal(GetParam());
  // Status 0 means that the collector handled the signal and exited by itself; a process killed by
  // a signal would not report 0.
  EXPECT_EQ(collector.Wait(15s), 0) << collector.Stderr();
  // Standard error must be empty over the whole run, so a log line added to a normal start or stop
  // breaks this test.
  EXPECT_EQ(collector.Stderr(), "");
  EXPECT_FALSE(testing::Get(port, "/healthz").ok) << "listener closed";
}

// The whole test runs once for each signal: SIGINT, as Ctrl-C sends it, and SIGTERM, the usual
// request to terminate.
INSTANTIATE_TEST_SUITE_P(Signals, ConsoleRunTest, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
}  // namespace sc
