// Durability under a crash: a child process stores and acknowledges records
// and reports each committed step; it is killed with SIGKILL at an arbitrary
// moment, and the reopened store must hold exactly what was committed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/store/outbox.h"
#include "collector/store/store_testing.h"
#include "testing/piped_child.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using ::sc::testing::MakeObservation;
using ::sc::testing::ObservationID;

constexpr const char* kChildDirEnv = "SC_OUTBOX_CRASH_DIR";
constexpr const char* kChildFdEnv = "SC_OUTBOX_CRASH_FD";

void Report(int fd, char kind, const std::string& id) {
  const std::string line = fmt::format("{} {}\n", kind, id);
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Runs only inside the child process started by the test below: stores
// records without end and acknowledges some, writing "P id" after each
// committed store and "A id" after each committed acknowledgement.
TEST(OutboxCrashChild, StoreAndAcknowledgeUntilKilled) {
  const char* dir = std::getenv(kChildDirEnv);
  const char* fdText = std::getenv(kChildFdEnv);
  if (!dir || !fdText) GTEST_SKIP() << "runs only as the crash test's child process";
  const int fd = std::atoi(fdText);
  auto outbox = OpenOutbox(dir, 0);
  ASSERT_TRUE(outbox) << outbox.error().text();
  const Context bg = Context::Background();
  for (int i = 1;; ++i) {
    const auto obs = MakeObservation(ObservationID(i), fmt::format("gen-{}", i % 3), i % 4 != 0, "read_failed");
    ASSERT_TRUE((*outbox)->Put(bg, obs));
    Report(fd, 'P', obs.ID);
    if (i % 3 == 0) {
      auto batch = (*outbox)->Pending(bg, 2);
      ASSERT_TRUE(batch);
      ASSERT_TRUE((*outbox)->Acknowledge(bg, *batch, testing::AcceptAll(*batch)));
      for (const auto& o : *batch) Report(fd, 'A', o.ID);
    }
  }
}

TEST(OutboxCrashTest, KilledWriterLosesNoCommittedRecord) {
  sc::testing::TempDir tmp;
  const sc::testing::PipedChild child =
      sc::testing::RerunSelf("OutboxCrashChild.*", {{kChildDirEnv, tmp.path()}}, kChildFdEnv);
  const pid_t pid = child.pid;
  ASSERT_GT(pid, 0);

  std::set<std::string> stored, acknowledged;
  FILE* in = child.out;
  ASSERT_NE(in, nullptr);
  char line[128];
  while (stored.size() < 120 && std::fgets(line, sizeof line, in)) {
    std::string id(line + 2);
    id.pop_back();
    (line[0] == 'P' ? stored : acknowledged).insert(id);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own; status " << status;
  // Steps the child committed after our last read are unknown to us.
  std::fclose(in);
  ASSERT_EQ(stored.size(), 120u);

  auto outbox = OpenOutbox(tmp.path(), 0);
  ASSERT_TRUE(outbox) << outbox.error().text();
  const Context bg = Context::Background();
  auto rows = (*outbox)->Pending(bg, 500);
  ASSERT_TRUE(rows);
  std::set<std::string> present;
  for (const auto& o : *rows) EXPECT_TRUE(present.insert(o.ID).second) << "stored twice: " << o.ID;
  for (const auto& id : stored) {
    if (acknowledged.contains(id)) continue;
    EXPECT_TRUE(present.contains(id)) << "committed record lost: " << id;
  }
  for (const auto& id : acknowledged) EXPECT_FALSE(present.contains(id)) << "acknowledged record back: " << id;
  EXPECT_EQ((*outbox)->Stats(bg)->Depth, static_cast<int64_t>(present.size()));
  testing::ExpectConsistent((*outbox)->path());

  // Every counted pull belongs to a committed store.
  auto report = (*outbox)->Statistics(bg, true);
  ASSERT_TRUE(report) << report.error().text();
  const uint64_t pulls = report->Lifetime.SuccessfulPulls + report->Lifetime.FailedPulls;
  EXPECT_GE(pulls, stored.size());
  EXPECT_LE(pulls, stored.size() + 1);
  EXPECT_EQ(report->Lifetime.DeliveredRecords + present.size(), pulls);
}

}  // namespace
}  // namespace sc
