/*
 * Checks how ending a context travels down a tree of contexts, by cancel or by deadline, and how
 * blocking primitives behave when another thread or a context wakes them. Deadline tests set up a
 * manual clock before the contexts they measure, then advance it and wait up to kWaitBound,
 * because the timer ends contexts asynchronously. Threaded tests line threads up with latches and
 * read results after a bounded join, so a hang shows up as a named failure. StaysBlocked gives the
 * signal and wait group tests their evidence that a call is still waiting.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "testing/manual_clock.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using ::sc::testing::JoinWithin;
using ::sc::testing::kWaitBound;
using ::sc::testing::Latch;
using ::sc::testing::ManualDeadlineClock;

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
    // The inner scope also destroys the child and its cancel function before the parent is
    // checked, so neither cancelling nor destroying a child may end the parent.
    auto [child, cancelChild] = WithCancel(parent);
    cancelChild();
    EXPECT_TRUE(child.Done());
  }
  EXPECT_FALSE(parent.Done());
}

// The deadline holds to the nanosecond: not ended 1 ns before it, ended at
// it. (A context one nanosecond earlier proves that the timer has looked.)
TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  ManualDeadlineClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // With the clock starting at T, this deadline is T + 19,999,999 ns and the other is T +
  // 20,000,000 ns. The first advance lands exactly on the former, which leaves ctx 1 ns.
  auto [earlier, cancelEarlier] = WithTimeout(Context::Background(), 20ms - 1ns);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 20ms);
  clock.Advance(20ms - 1ns);
  ASSERT_TRUE(earlier.WaitFor(kWaitBound)) << "the timer ends a context at its deadline";
  EXPECT_FALSE(ctx.Done()) << "ended 1 ns early";
  EXPECT_EQ(ctx.Remaining(), 1ns);
  clock.Advance(1ns);
  ASSERT_TRUE(ctx.WaitFor(kWaitBound)) << "not ended at its deadline";
  EXPECT_TRUE(Is(ctx.Err(), errDeadlineExceeded));
}

// Cancelled contexts leave the deadline timer, including the one it is
// waiting for; the deadlines of the others still end them.
TEST(ContextTest, CancellingBeforeTheDeadlineKeepsOtherDeadlines) {
  ManualDeadlineClock clock;
  // The count may already include entries from elsewhere, so the checks compare against this
  // baseline and not against zero.
  const size_t before = PendingDeadlines();
  std::vector<std::pair<Context, CancelFunc>> early;
  // These deadlines run from 50 ms to 149 ms, all before the 300 ms one, so the first element is
  // the earliest and the one the timer should be waiting for.
  for (int i = 0; i < 100; ++i) early.push_back(WithTimeout(Context::Background(), 50ms + i * 1ms));
  auto [late, cancelLate] = WithTimeout(Context::Background(), 300ms);
  EXPECT_EQ(PendingDeadlines(), before + 101);
  // Without this wait the cancels could run before the timer had settled on the earliest deadline,
  // and removing the entry it is waiting for would go untested.
  ASSERT_TRUE(clock.AwaitTimerWaitingFor(*early.front().first.Deadline()));
  for (auto& [ctx, cancel] : early) {
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), errCanceled));
  }
  EXPECT_EQ(PendingDeadlines(), before + 1) << "cancelled contexts leave the timer";
  clock.Advance(300ms);
  EXPECT_TRUE(late.WaitFor(kWaitBound));
  EXPECT_TRUE(Is(late.Err(), errDeadlineExceeded));
  EXPECT_EQ(PendingDeadlines(), before);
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
    // The thread takes over the cancel function. ASSERT_TRUE inside the lambda returns from the
    // lambda alone, so a failed wait ends this thread without cancelling.
    std::thread canceller([&, cancel = std::move(cancelParent)]() mutable {
      ASSERT_TRUE(go.Wait("the first child"));
      cancel();
    });
    std::vector<std::pair<Context, CancelFunc>> children;
    for (int i = 0; i < 20; ++i) {
      // One hour is far longer than the test runs, so cancellation is the one expected reason for
      // a child to end, and a leftover timer entry would still be there to count.
      children.push_back(WithTimeout(parent, 1h));
      // Opening the latch after the first child lets the cancel fall anywhere among the other 19
      // creations. Children made before, during and after it must all come out ended.
      if (i == 0) go.Open();
    }
    // Joining first means cancel() has returned, so the checks below need no waiting.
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
  // A child may shorten its parent's limit but not extend it: 2h asked under 1h yields the
  // parent's own deadline.
  auto [child, c2] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A negative timeout puts the deadline in the past. Done() is checked without a wait, so the
  // context must already be ended when WithTimeout returns.
  auto [expired, c3] = WithTimeout(parent, -1ms);
  EXPECT_TRUE(expired.Done());
  EXPECT_TRUE(Is(expired.Err(), errDeadlineExceeded));
}

// A duration worked out from a time far ahead is a deadline far ahead,
// never one that wrapped into the past.
TEST(ContextTest, DeadlinesFromDurationsSaturate) {
  ManualDeadlineClock clock;
  // Added to a current time more than 1 ns past the clock's epoch, the first two overflow a plain
  // sum. The third is about half the range.
  for (const Duration d : {Duration::max(), Duration::max() - 1ns, Duration::max() / 2 + 1h}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    EXPECT_FALSE(ctx.Done()) << d.count();
    ASSERT_TRUE(ctx.Remaining().has_value());
    // The bound is 876,000 hours, about a century. A signed 64-bit nanosecond count spans about
    // 292 years, so even half of it clears the bound.
    EXPECT_GT(*ctx.Remaining(), 24h * 365 * 100) << d.count();
  }
  EXPECT_EQ(DeadlineAfter(Duration::max()), SteadyTime::max());
  // The negative extreme must stay in the past too; wrapping would turn it into a deadline far
  // ahead.
  EXPECT_LT(DeadlineAfter(Duration::min()), clock.Now());
  EXPECT_EQ(DeadlineAfter(5s), clock.Now() + 5s);
  auto [past, cancel] = WithTimeout(Context::Background(), Duration::min());
  EXPECT_TRUE(past.Done());
}

TEST(ContextTest, WithoutCancelIgnoresParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Done());
  ManualDeadlineClock clock;
  auto [bounded, c2] = WithTimeout(detached, 10ms);
  clock.Advance(10ms);
  EXPECT_TRUE(bounded.WaitFor(kWaitBound)) << "a limit below a detached context still applies";
}

TEST(ContextTest, OnDoneRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped{0};
  auto reg = ctx.OnDone([&] { ++ran; });
  auto reg2 = ctx.OnDone([&] { ++stopped; });
  // Stop returns true when it kept the callback from running, and false once the callback has run,
  // as reg shows below.
  EXPECT_TRUE(reg2.Stop());
  cancel();
  // The second cancel must change nothing; ran would reach 2 if it ran the callbacks again.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(reg.Stop()) << "already ran";
  // A plain int is enough because the callback runs on this thread, inside OnDone, before the next
  // line reads it.
  int late = 0;
  auto reg3 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

TEST(ContextTest, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Latch started, release;
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    started.Open();
    EXPECT_TRUE(release.Wait("the test to release the callback"));
    finished = true;
  });
  // A separate thread calls cancel() so that a callback run inside it can block while the test
  // body stays free to release it.
  std::thread t([&] { cancel(); });
  ASSERT_TRUE(started.Wait("the callback to start"));
  std::atomic<bool> stopReturned{false}, sawFinished{false};
  std::thread stopper([&] {
    EXPECT_FALSE(reg.Stop()) << "already running";
    // Copied straight after Stop returns, so it records whether the callback had finished by then
    // and not at some later moment.
    sawFinished = finished.load();
    stopReturned = true;
  });
  // Stop must still be waiting while the callback is held.
  EXPECT_FALSE(::sc::testing::WaitUntil([&] { return stopReturned.load(); }, "Stop to return", 50ms))
      << "Stop returned while the callback was running";
  // This must come before the joins: the callback waits for the latch, and Stop waits for the
  // callback.
  release.Open();
  JoinWithin(stopper, "Stop");
  JoinWithin(t, "cancel");
  EXPECT_TRUE(sawFinished) << "Stop returned before the callback finished";
}

TEST(SignalTest, OneSlotSendAndReceive) {
  Signal s;
  EXPECT_TRUE(s.TrySend());
  EXPECT_FALSE(s.TrySend()) << "room for one only";
  EXPECT_TRUE(s.TryReceive());
  EXPECT_FALSE(s.TryReceive());
}

// True when `done` stays false for a short while: the other thread is
// still blocked. Only a wrong implementation can fail it.
bool StaysBlocked(const std::atomic<bool>& done) {
  // WaitUntil gives up after 20 ms, so a thread that is slow to start also counts as blocked. That
  // can hide an error but not cause a false failure.
  return !::sc::testing::WaitUntil([&] { return done.load(); }, "the blocked call to return", 20ms);
}

TEST(SignalTest, BlockingOperationsEndWithTheContext) {
  ManualDeadlineClock clock;
  Signal s;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  Status r = Ok();
  // The result does not depend on whether Receive starts before or after the clock moves, since an
  // expired context must end it either way. The plain Status r is read after the join.
  std::thread receiver([&, ctx = ctx] { r = s.Receive(ctx); });
  clock.Advance(20ms);
  JoinWithin(receiver, "Receive to end with its context");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errDeadlineExceeded));

  // Filling the only slot makes the Send below block. TryReceive then frees the slot and Send
  // refills it, which is why the signal ends up full.
  ASSERT_TRUE(s.TrySend());
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(s.Send(Context::Background()));
    sent = true;
  });
  EXPECT_TRUE(StaysBlocked(sent)) << "Send must wait for room";
  EXPECT_TRUE(s.TryReceive());
  JoinWithin(sender, "Send to put the signal in once there is room");
  EXPECT_TRUE(s.Full());
}

TEST(SignalTest, ReceiveForTakesASignalOrGivesUp) {
  Signal s;
  EXPECT_FALSE(s.ReceiveFor(Context::Background(), 5ms)) << "nothing came";

  std::atomic<bool> received{false}, took{false};
  std::thread receiver([&] {
    took = s.ReceiveFor(Context::Background(), kWaitBound);
    received = true;
  });
  EXPECT_TRUE(StaysBlocked(received));
  s.TrySend();
  JoinWithin(receiver, "ReceiveFor to return when the signal arrives");
  EXPECT_TRUE(took);
  EXPECT_FALSE(s.Full()) << "the signal was taken";

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Starts as true so that the false expected at the end can come only from ReceiveFor.
  std::atomic<bool> returned{false}, tookAfterCancel{true};
  std::thread waiter([&, ctx = ctx] {
    tookAfterCancel = s.ReceiveFor(ctx, kWaitBound);
    returned = true;
  });
  EXPECT_TRUE(StaysBlocked(returned));
  cancel();
  JoinWithin(waiter, "ReceiveFor to return when the context ends");
  EXPECT_FALSE(tookAfterCancel);
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  Latch release;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Add runs here, before the thread starts, so the waiter cannot find a count of zero while
    // workers are still being launched.
    wg.Add();
    ts.emplace_back([&] {
      EXPECT_TRUE(release.Wait("the test to release the workers"));
      // Counted before Done(), so once Wait returns all four increments are visible and seen must
      // be 4.
      ++done;
      wg.Done();
    });
  }
  std::atomic<bool> waited{false};
  std::atomic<int> seen{-1};
  std::thread waiter([&] {
    wg.Wait();
    seen = done.load();
    waited = true;
  });
  EXPECT_TRUE(StaysBlocked(waited)) << "Wait returned before any task was done";
  release.Open();
  JoinWithin(waiter, "Wait");
  EXPECT_EQ(seen, 4);
  for (auto& t : ts) JoinWithin(t, "a worker");
}

}  // namespace
}  // namespace sc
