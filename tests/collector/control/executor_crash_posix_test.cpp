// A crash between the claim and the write, with a real child process that
// is killed (fork, exec and SIGKILL: POSIX only).
#include "collector/control/executor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/control_fixtures.h"
#include "testing/piped_child.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::TestCommandSecret;

// The parent hands its state to the child through the environment: the ledger's directory, the
// permit as JSON and the number of the descriptor to report on.
constexpr const char* kChildDirEnv = "SC_EXECUTOR_CRASH_DIR";
constexpr const char* kChildPermitEnv = "SC_EXECUTOR_CRASH_PERMIT";
constexpr const char* kChildFdEnv = "SC_EXECUTOR_CRASH_FD";

// Runs only inside the child process of the test below: executes the
// permit and, once the claim is in the ledger, reports "claimed" and waits
// in the second authorisation until it is killed. Its send function would
// report "sent".
TEST(ExecutorCrashChild, ClaimThenWaitToBeKilled) {
  const char* dir = std::getenv(kChildDirEnv);
  const char* permitText = std::getenv(kChildPermitEnv);
  const char* fdText = std::getenv(kChildFdEnv);
  // An ordinary run of the test binary reaches this test as well, without the variables. Skipping
  // keeps it from failing or from waiting for a kill that never comes.
  if (!dir || !permitText || !fdText) GTEST_SKIP() << "runs only as the crash test's child process";
  const int fd = std::atoi(fdText);
  auto outbox = OpenOutbox(dir, 0);
  ASSERT_TRUE(outbox) << outbox.error().text();
  CommandPermit permit;
  ASSERT_TRUE(json::DecodeStrict(permitText, permit));
  ControlExecutor executor;
  executor.Outbox = outbox->get();
  executor.InstallationID = std::string(testing::kTestInstallationID);
  executor.Secret = TestCommandSecret();
  int authorizations = 0;
  executor.Authorize = [&](const Context&, const CommandPermit&) -> Status {
    // The first authorisation comes before the claim and the second after it but before the send,
    // so a process stopped here has claimed and not yet written. The report uses a plain write,
    // because text in a stdio buffer would be lost with the killed process.
    if (++authorizations == 2) {
      (void)!::write(fd, "claimed\n", 8);
      // pause returns after a handled signal, hence the loop; SIGKILL cannot be handled and ends
      // it.
      for (;;) ::pause();
    }
    return Ok();
  };
  // Preparation has to succeed, or the execution would end before the claim.
  executor.Prepare = [&](const Context&, const CommandPermit&) -> Result<ControlSend> {
    return ControlSend([&](const Context&) -> Result<bool> {
      (void)!::write(fd, "sent\n", 5);
      return true;
    });
  };
  (void)executor.Execute(Context::Background(), permit);
  FAIL() << "the execution was expected to wait until killed";
}

TEST(ExecutorCrashTest, KilledAfterTheClaimNeverWritesAndSettlesAsUnknown) {
  testing::TempDir dir;
  const Time issued = sc::Now().Round0();
  CommandPermit permit = testing::MakePermit(issued);
  ASSERT_TRUE(permit.Sign(TestCommandSecret()));
  bridge::AgentDelivery delivery;
  delivery.Permit = permit;
  // The lease repeats the permit's nonce, issue time and expiry, so the stored delivery and the
  // permit describe the same dispatch.
  delivery.Lease.Nonce = *ParseUUID(permit.DispatchNonce);
  delivery.Lease.IssuedAt = issued;
  delivery.Lease.ExpiresAt = permit.ExpiresAt;
  {
    // The block closes this outbox before the child opens the same directory.
    auto outbox = OpenOutbox(dir.path(), 0);
    ASSERT_TRUE(outbox);
    ASSERT_TRUE((*outbox)->SaveIssuedDelivery(Context::Background(), delivery));
  }

  const testing::PipedChild child =
      testing::RerunSelf("ExecutorCrashChild.*", {{kChildDirEnv, dir.path()}, {kChildPermitEnv, json::Encode(permit)}},
                         kChildFdEnv);
  const pid_t pid = child.pid;
  ASSERT_GT(pid, 0);
  FILE* in = child.out;
  ASSERT_NE(in, nullptr);
  char line[64] = {};
  // Blocks until the child reports its claim, or until end of file if it exits early. The result
  // is only asserted after the child is killed and reaped, so a failure here leaves no paused
  // process behind.
  const bool claimed = std::fgets(line, sizeof line, in) != nullptr;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Has to follow the kill: a paused child keeps its end of the pipe open and this loop would
  // never see end of file. A "sent" line written before the kill would turn up here.
  std::string rest;
  while (std::fgets(line + 0, sizeof line, in)) rest += line;
  std::fclose(in);
  ASSERT_TRUE(claimed) << "the child never reached the claim";
  EXPECT_EQ(rest, "") << "nothing was sent";

  // Restarted: the same permit offered again is answered from the ledger.
  Time now = issued.Add(1s);
  // The ledger reads the local variable at each call, so assigning to it later moves the ledger's
  // time without waiting.
  auto outbox = OpenOutbox(dir.path(), 0, [&] { return now; });
  ASSERT_TRUE(outbox);
  auto provisional = (*outbox)->CommandReceipt(Context::Background(), permit.ID);
  ASSERT_TRUE(provisional && *provisional);
  EXPECT_EQ((*provisional)->Code, "local_dispatch_claimed");
  // A claim code with no completion time marks an attempt whose outcome was never recorded.
  EXPECT_TRUE((*provisional)->CompletedAt.IsZero());

  ControlExecutor executor;
  executor.Outbox = outbox->get();
  executor.InstallationID = std::string(testing::kTestInstallationID);
  executor.Secret = TestCommandSecret();
  executor.Now = [&] { return now; };
  int sends = 0, authorizations = 0;
  executor.Authorize = [&](const Context&, const CommandPermit&) -> Status {
    ++authorizations;
    return Ok();
  };
  executor.Prepare = [&](const Context&, const CommandPermit&) -> Result<ControlSend> {
    return ControlSend([&](const Context&) -> Result<bool> {
      ++sends;
      return true;
    });
  };
  // Answers with the provisional receipt, not an error: the claim alone is enough to rule out a
  // second write.
  ControlExecution again = executor.Execute(Context::Background(), permit);
  ASSERT_FALSE(again.Err) << again.Err.text();
  EXPECT_EQ(again.Receipt, **provisional);
  EXPECT_EQ(sends, 0) << "never written twice";
  EXPECT_EQ(authorizations, 0) << "the ledger's receipt answers before the bridge is asked";

  // Five seconds after the lease the claim settles as unknown and is
  // reported.
  now = delivery.Lease.ExpiresAt.Add(5s);
  std::vector<bridge::DispatchReceipt> reported;
  ASSERT_TRUE((*outbox)->ReportControlReceipts(Context::Background(), permit.SourceID,
                                               [&](const Context&, const bridge::DispatchReceipt& r) {
                                                 reported.push_back(r);
                                                 return Ok();
                                               }));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].Receipt.Status, "unknown");
  EXPECT_EQ(reported[0].Receipt.Code, "local_dispatch_claimed");
  // Settling keeps the time of the original attempt and sets the completion to the moment of
  // settling, since the crash itself left no time behind.
  EXPECT_EQ(reported[0].Receipt.AttemptedAt, (*provisional)->AttemptedAt);
  EXPECT_EQ(reported[0].Receipt.CompletedAt, now);
}

}  // namespace
}  // namespace sc
