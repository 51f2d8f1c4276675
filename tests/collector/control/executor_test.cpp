/*
 * Runs a ControlExecutor against an outbox in a temporary directory, with the bridge's
 * authorisation and the write to the controller replaced by counting lambdas. The tests pin one
 * path: look-up in the ledger, first authorisation and preparation, claim, second authorisation,
 * send, saved outcome. The claim divides the failures: before it Execute returns an error and the
 * ledger stays empty, after it the outcome is a receipt without an error. Tests steer the path by
 * moving the fixture's time, setting its hooks or replacing the executor's own.
 */
#include "collector/control/executor.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/control_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::TestCommandSecret;

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also called again by a test for each of its cases. The new outbox opens on the same
    // directory before the assignment below destroys the old one, so executor.Outbox has to be set
    // again afterwards.
    auto opened = OpenOutbox(dir.path(), 0);
    ASSERT_TRUE(opened) << opened.error().text();
    outbox = std::move(*opened);
    // Issued one second ago, which leaves 4 s until the permit expires.
    permit = Signed(testing::MakePermit(now.Add(-1s)));
    executor.Outbox = outbox.get();
    executor.InstallationID = std::string(testing::kTestInstallationID);
    executor.Secret = TestCommandSecret();
    executor.Now = [this] { return Now(); };
    executor.Authorize = [this](const Context&, const CommandPermit&) -> Status {
      // In a single execution call 1 comes before the claim and call 2 after it; the hook uses the
      // number to choose the moment at which it interferes.
      const int n = ++authorizations;
      if (onAuthorize) return onAuthorize(n);
      return Ok();
    };
    executor.Prepare = [this](const Context&, const CommandPermit&) -> Result<ControlSend> {
      ++preparations;
      return ControlSend([this](const Context& ctx) -> Result<bool> {
        ++sends;
        // Kept so that a test can see how much time the executor allows for the write.
        sendDeadline = ctx.Deadline();
        // The claim is in the ledger before the write.
        auto during = outbox->CommandReceipt(Context::Background(), permit.ID);
        // The first test covers a failed look-up and the second an empty one. Reading the ledger
        // from inside the send shows that the claim was stored before the write, not together with
        // its outcome.
        claimedBeforeSend = during && *during && (*during)->Code == "local_dispatch_claimed";
        return sendAnswer;
      });
    };
  }

  static CommandPermit Signed(CommandPermit p) {
    // An EXPECT, because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a permit.
    EXPECT_TRUE(p.Sign(TestCommandSecret()));
    return p;
  }

  Time Now() {
    // The concurrent test reads the time from several threads, and hooks advance it in the middle
    // of an execution.
    std::lock_guard lock(mu);
    return now;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu);
    now = now.Add(d);
  }

  // Separates a failed look-up, which fails the test, from an identifier the ledger does not know,
  // which gives an empty result.
  std::optional<CommandReceipt> Stored() {
    auto r = outbox->CommandReceipt(Context::Background(), permit.ID);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }

  ControlExecution Execute() { return executor.Execute(Context::Background(), permit); }

  std::mutex mu;
  Time now = sc::Now().Round0();
  // Declared before the outbox, so the outbox is destroyed first, while its directory object still
  // exists.
  testing::TempDir dir;
  std::unique_ptr<Outbox> outbox;
  CommandPermit permit;
  ControlExecutor executor;
  std::function<Status(int)> onAuthorize;
  std::atomic<int> authorizations{0}, preparations{0}, sends{0};
  // True means the controller accepted the write and false that it refused it. An error means that
  // nobody knows whether the write took effect.
  Result<bool> sendAnswer = true;
  std::optional<SteadyTime> sendDeadline;
  bool claimedBeforeSend = false;
};

TEST_F(ExecutorTest, AcceptedWriteClaimedBeforeAndSavedAfter) {
  const Time attempted = Now();
  ControlExecution e = Execute();
  ASSERT_FALSE(e.Err) << e.Err.text();
  EXPECT_EQ(e.Receipt.ID, permit.ID);
  EXPECT_EQ(e.Receipt.Status, "accepted");
  EXPECT_EQ(e.Receipt.Code, "controller_transport_acknowledged");
  EXPECT_EQ(e.Receipt.AttemptedAt, attempted);
  EXPECT_EQ(e.Receipt.CompletedAt, attempted);
  EXPECT_EQ(sends, 1);
  EXPECT_TRUE(claimedBeforeSend);
  EXPECT_EQ(authorizations, 2) << "before the claim and after it";
  ASSERT_TRUE(sendDeadline);
  // Measured on the steady clock while the fixture's time stands still. The lower bound leaves one
  // second for the test's own running time.
  const Duration left = *sendDeadline - DeadlineNow();
  EXPECT_GT(left, 3s) << "the write's deadline is the permit's expiry, 4 s away";
  EXPECT_LE(left, 4s);
  EXPECT_EQ(Stored(), e.Receipt);
}

TEST_F(ExecutorTest, SamePermitTwiceSendsOnce) {
  const ControlExecution first = Execute();
  ASSERT_FALSE(first.Err);
  // A receipt made now would carry later times, so equality with the first shows that the stored
  // one came back. The permit itself is still valid for 3 s.
  Advance(1s);
  const ControlExecution second = Execute();
  ASSERT_FALSE(second.Err) << second.Err.text();
  EXPECT_EQ(second.Receipt, first.Receipt);
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(authorizations, 2) << "a command already handled is not authorised again";

  CommandPermit other = permit;
  // A valid signature does not help: the identifier is bound to the first permit's content, and
  // other content under it is an error, not a repeat.
  other.Action = "stop";
  other = Signed(other);
  const ControlExecution reused = executor.Execute(Context::Background(), other);
  ASSERT_TRUE(reused.Err);
  EXPECT_EQ(reused.Err.text(), "command identifier already belongs to another intention");
  EXPECT_EQ(sends, 1);
}

// The ledger's claim on its own: a second execution of the same permit
// finds the ledger empty (the first has not claimed yet) and so passes the
// executor's look-up, but the first claims and sends meanwhile; the second's
// claim then fails and it sends nothing.
TEST_F(ExecutorTest, AClaimWonMeanwhileIsNotSentAgain) {
  ControlExecution inner;
  onAuthorize = [this, &inner](int n) -> Status {
    // Only the outer execution's first call starts the inner one. The inner calls are numbers 2
    // and 3 and pass straight through; without the condition the executions would nest without
    // end.
    if (n == 1) {
      // The outer execution has looked the identifier up and found nothing;
      // the inner one runs to its end before the outer one claims.
      EXPECT_EQ(Stored(), std::nullopt);
      inner = Execute();
    }
    return Ok();
  };
  const ControlExecution outer = Execute();
  ASSERT_FALSE(inner.Err) << inner.Err.text();
  ASSERT_EQ(inner.Receipt.Code, "controller_transport_acknowledged");
  ASSERT_FALSE(outer.Err) << outer.Err.text();
  EXPECT_EQ(sends, 1) << "the execution that lost the claim sent too";
  EXPECT_EQ(preparations, 2) << "both executions passed the look-up";
  EXPECT_EQ(outer.Receipt, inner.Receipt) << "the loser answers with the winner's receipt";
  EXPECT_EQ(Stored(), inner.Receipt);
}

TEST_F(ExecutorTest, OutcomesAfterTheClaim) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    ReceiptOutcome want;
    int sends;
  };
  const std::vector<Case> cases = {
      {"accepted", [] {}, kControllerTransportAcknowledged, 1},
      {"refused with an exception", [this] { sendAnswer = false; }, kControllerRejected, 1},
      {"outcome unknown", [this] { sendAnswer = Fail("EOF"); }, kDeliveryOutcomeUnknown, 1},
      {"authority withdrawn after the claim",
       [this] {
         onAuthorize = [](int n) -> Status { return n == 2 ? Fail("command bridge rejected the request") : Ok(); };
       },
       kAuthorityRevokedBeforeSend, 0},
      {"permit expired after the claim",
       [this] {
         onAuthorize = [this](int n) -> Status {
           // The permit has 4 s left, so 5 s puts the second authorisation one second past its
           // expiry although the bridge agrees.
           if (n == 2) Advance(5s);
           return Ok();
         };
       },
       kPermitExpiredBeforeSend, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    sendAnswer = true;
    onAuthorize = nullptr;
    // The hooks test for call 2, so the count has to start again with each case.
    authorizations = 0;
    sends = 0;
    // Built from the current fixture time, so that a case which advances it cannot leave a later
    // one with an expired permit.
    permit = testing::MakePermit(Now().Add(-1s));
    // A new identifier for each case, the first ending in 000000000001. With a repeated one the
    // ledger would answer from an earlier case and nothing would be sent.
    permit.ID = fmt::format("2e4a6c8e-0b1d-4f3a-9c5e-{:012d}", ++i);
    permit = Signed(permit);
    c.arrange();
    ControlExecution e = Execute();
    // Even a refusal or an unknown outcome is no error here: once claimed, the result is told by
    // the receipt alone.
    EXPECT_FALSE(e.Err) << c.name << ": " << e.Err.text();
    EXPECT_EQ(e.Receipt.Status, c.want.status) << c.name;
    EXPECT_EQ(e.Receipt.Code, c.want.code) << c.name;
    EXPECT_EQ(sends, c.sends) << c.name;
    EXPECT_EQ(Stored(), e.Receipt) << c.name << ": completed in the ledger";
  }
}

TEST_F(ExecutorTest, RefusalsBeforeTheClaimRecordNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"signed with another secret",
       [this] {
         CommandPermit p = permit;
         // The signature is well formed but made with a secret the executor does not hold.
         ASSERT_TRUE(p.Sign("another secret of at least 32 bytes!!"));
         permit = p;
       },
       "invalid command permit"},
      {"for another installation", [this] { executor.InstallationID = "another"; },
       "command permit expired or target is invalid"},
      {"not commissioned", [this] { executor.Prepare = nullptr; }, "command executor is not commissioned"},
      {"bridge refuses the first authorisation",
       [this] { onAuthorize = [](int) -> Status { return Fail("command bridge rejected the request"); }; },
       "command bridge rejected the request"},
      {"preparation fails",
       [this] {
         executor.Prepare = [](const Context&, const CommandPermit&) -> Result<ControlSend> {
           return Fail("no writer");
         };
       },
       "no writer"},
      {"no send function",
       [this] {
         // Preparation succeeds but yields an empty function; the executor has to notice that
         // before it claims.
         executor.Prepare = [](const Context&, const CommandPermit&) -> Result<ControlSend> { return ControlSend(); };
       },
       "physical operation unavailable"},
      {"permit expired while preparing",
       [this] {
         // Copies the fixture's hook first, because the assignment below replaces it and the
         // wrapper still has to call it.
         auto prepare = executor.Prepare;
         executor.Prepare = [this, prepare](const Context& ctx, const CommandPermit& p) {
           // Exactly the 4 s that were left, so a permit already counts as expired at the instant
           // of its expiry. It is checked again after preparation, which may take time.
           Advance(4s);
           return prepare(ctx, p);
         };
       },
       "command permit expired or target is invalid"},
  };
  for (const Case& c : cases) {
    ExecutorTest::SetUp();  // a fresh executor and permit
    onAuthorize = nullptr;
    c.arrange();
    ControlExecution e = Execute();
    ASSERT_TRUE(e.Err) << c.name;
    EXPECT_EQ(e.Err.text(), c.want) << c.name;
    EXPECT_EQ(Stored(), std::nullopt) << c.name << ": nothing recorded";
    EXPECT_EQ(sends, 0) << c.name;
  }
}

TEST_F(ExecutorTest, OutcomeIsSavedWhenTheCallerIsStopping) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  executor.Prepare = [&](const Context&, const CommandPermit&) -> Result<ControlSend> {
    return ControlSend([&](const Context&) -> Result<bool> {
      // The caller's context is already cancelled when the send returns, so saving the outcome
      // must not depend on it. Otherwise a completed write would be left in the ledger as a mere
      // claim.
      cancel();  // the collector is stopping during the write
      return true;
    });
  };
  ControlExecution e = executor.Execute(ctx, permit);
  ASSERT_FALSE(e.Err) << e.Err.text();
  EXPECT_EQ(Stored(), e.Receipt);
  EXPECT_EQ(e.Receipt.Code, "controller_transport_acknowledged");
}

TEST_F(ExecutorTest, ConcurrentExecutionsOfOneCommandSendOnce) {
  constexpr int kThreads = 6;
  std::vector<ControlExecution> results(kThreads);
  {
    // The threads join at the end of the block, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    // Each thread writes only its own element of a vector that already has its full size, so the
    // results need no lock.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { results[t] = Execute(); });
  }
  EXPECT_EQ(sends, 1) << "the claim's uniqueness lets only one send";
  for (const ControlExecution& e : results) {
    // Losing the race is not an error; the losers too get a receipt for the command.
    EXPECT_FALSE(e.Err) << e.Err.text();
    EXPECT_EQ(e.Receipt.ID, permit.ID);
  }
}

}  // namespace
}  // namespace sc
