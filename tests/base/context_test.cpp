#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using ::sc::testing::JoinWithin;
using ::sc::testing::Latch;

TEST(ContextTest, CancelEndsContextAndChildren) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err());
  cancelParent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), errCanceled));
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  {
    auto [child, cancelChild] = WithCancel(parent);
    cancelChild();
    EXPECT_TRUE(child.Done());
  }
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), errDeadlineExceeded));
}

// Cancelled contexts leave the deadline timer, including the one it is
// waiting for; the deadlines of the others still end them.
TEST(ContextTest, CancellingBeforeTheDeadlineKeepsOtherDeadlines) {
  std::vector<std::pair<Context, CancelFunc>> early;
  for (int i = 0; i < 100; ++i) early.push_back(WithTimeout(Context::Background(), 50ms + i * 1ms));
  auto [late, cancelLate] = WithTimeout(Context::Background(), 300ms);
  std::this_thread::sleep_for(5ms);  // the timer now waits for the earliest
  for (auto& [ctx, cancel] : early) {
    cancel();
    EXPECT_TRUE(ctx.Done());  // cancelled, or already past its deadline on a slow run
  }
  EXPECT_TRUE(late.WaitFor(5s));
  EXPECT_TRUE(Is(late.Err(), errDeadlineExceeded));
}

// A parent cancelled while children with deadlines are being made under it
// (from another thread) ends each child once; no child reads or writes
// anything unguarded (ThreadSanitizer), and no ended child stays in the
// deadline timer.
TEST(ContextTest, DeadlineChildrenOfAParentCancelledMeanwhile) {
  const size_t before = PendingDeadlines();
  for (int round = 0; round < 300; ++round) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    Latch go;
    std::thread canceller([&, cancel = std::move(cancelParent)]() mutable {
      ASSERT_TRUE(go.Wait("the first child"));
      cancel();
    });
    std::vector<std::pair<Context, CancelFunc>> children;
    for (int i = 0; i < 20; ++i) {
      children.push_back(WithTimeout(parent, 1h));
      if (i == 0) go.Open();
    }
    JoinWithin(canceller, "the canceller");
    for (auto& [child, cancel] : children) {
      ASSERT_TRUE(child.Done());
      EXPECT_TRUE(Is(child.Err(), errCanceled)) << child.Err().text();
    }
    ASSERT_EQ(PendingDeadlines(), before) << "an ended child is left in the deadline timer (round " << round << ")";
  }
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [expired, c3] = WithTimeout(parent, -1ms);
  EXPECT_TRUE(expired.Done());
  EXPECT_TRUE(Is(expired.Err(), errDeadlineExceeded));
}

TEST(ContextTest, WithoutCancelIgnoresParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Done());
  auto [bounded, c2] = WithTimeout(detached, 10ms);
  EXPECT_TRUE(bounded.WaitFor(5s)) << "a limit below a detached context still applies";
}

TEST(ContextTest, OnDoneRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped{0};
  auto reg = ctx.OnDone([&] { ++ran; });
  auto reg2 = ctx.OnDone([&] { ++stopped; });
  EXPECT_TRUE(reg2.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(reg.Stop()) << "already ran";
  int late = 0;
  auto reg3 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

TEST(ContextTest, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { cancel(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished) << "Stop returned before the callback finished";
  t.join();
}

TEST(SignalTest, OneSlotSendAndReceive) {
  Signal s;
  EXPECT_TRUE(s.TrySend());
  EXPECT_FALSE(s.TrySend()) << "room for one only";
  EXPECT_TRUE(s.TryReceive());
  EXPECT_FALSE(s.TryReceive());
}

TEST(SignalTest, BlockingOperationsEndWithTheContext) {
  Signal s;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = s.Receive(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errDeadlineExceeded));

  ASSERT_TRUE(s.TrySend());
  std::thread taker([&] {
    std::this_thread::sleep_for(10ms);
    s.TryReceive();
  });
  EXPECT_TRUE(s.Send(Context::Background())) << "waits for room";
  taker.join();
  EXPECT_TRUE(s.Full());
}

TEST(SignalTest, ReceiveForTakesASignalOrGivesUp) {
  Signal s;
  EXPECT_FALSE(s.ReceiveFor(Context::Background(), 5ms)) << "nothing came";

  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    s.TrySend();
  });
  EXPECT_TRUE(s.ReceiveFor(Context::Background(), 10s)) << "returns when the signal arrives";
  sender.join();
  EXPECT_FALSE(s.Full()) << "the signal was taken";

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(s.ReceiveFor(ctx, 10s)) << "returns when the context ends";
  canceller.join();
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 4);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace sc
