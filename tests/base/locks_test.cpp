#include "base/locks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/manual_clock.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using ::sc::testing::JoinWithin;
using ::sc::testing::kWaitBound;
using ::sc::testing::ManualDeadlineClock;
using ::sc::testing::WaitUntil;

Context Background() { return Context::Background(); }

// Events noted by several threads, in the order they happened.
class Events {
 public:
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(what));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The worst case for a writer: readers that never leave the gate empty.
// Each reader keeps its hold until another reader has come in after it,
// so at every moment some reader holds the gate, as on a site where some
// controller read is always in flight. A reader leaves without a
// successor only when the gate holds a reader back, which it does once a
// writer waits (holding readers back is what lets the writer in). The
// writer gets in, alone, and the readers go on afterwards.
TEST(GateTest, AWriterGetsInWhileReadersKeepOverlapping) {
  constexpr int kReaders = 4;
  Gate gate;
  std::mutex mu;
  std::condition_variable entered;
  uint64_t entries = 0;  // guarded by mu
  bool stop = false;     // guarded by mu
  std::atomic<bool> writing{false};
  std::atomic<int> enteredWhileWriting{0};

  auto read = [&] {
    for (;;) {
      auto hold = gate.Shared(Background());
      if (!hold) {
        ADD_FAILURE() << hold.error().text();
        return;
      }
      if (writing) ++enteredWhileWriting;
      std::unique_lock lock(mu);
      const uint64_t mine = ++entries;
      entered.notify_all();
      // A reader held back is state inside the gate that no hook reports:
      // it is looked at every millisecond.
      while (!(entries > mine || stop || gate.WaitingReaders() > 0)) entered.wait_for(lock, 1ms);
      if (stop) return;
    }
  };
  auto enteredAtLeast = [&](uint64_t n) {
    std::unique_lock lock(mu);
    return entered.wait_for(lock, kWaitBound, [&] { return entries >= n; });
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back(read);
  ASSERT_TRUE(enteredAtLeast(200)) << "the readers did not take turns";

  uint64_t atWrite;
  {
    auto [ctx, cancel] = WithTimeout(Background(), kWaitBound);
    auto written = gate.Exclusive(ctx);
    ASSERT_TRUE(written) << "the writer never got in while readers kept overlapping: " << written.error().text();
    writing = true;
    EXPECT_EQ(gate.Readers(), 0u);
    {
      std::lock_guard lock(mu);
      atWrite = entries;
    }
    writing = false;
  }
  EXPECT_EQ(enteredWhileWriting, 0) << "a reader entered while the writer held the gate";
  EXPECT_TRUE(enteredAtLeast(atWrite + 200)) << "the readers did not go on after the writer";

  {
    std::lock_guard lock(mu);
    stop = true;
  }
  entered.notify_all();
  for (auto& r : readers) JoinWithin(r, "a reader to stop");
}

// A reader that holds the gate and takes it again while a writer waits is
// admitted at once: the writer waits for that very reader, so making it
// queue would deadlock both (a thread whose work takes the gate again, one
// step inside another). Readers of other threads still wait behind the
// writer, which goes first when the holds are given back.
TEST(GateTest, AReaderHoldingTheGateIsAdmittedAgainPastAWaitingWriter) {
  Gate gate;
  Events events;
  auto first = gate.Shared(Background());
  ASSERT_TRUE(first);

  // The others wait longer than the test waits for the reader's return.
  std::thread writer([&] {
    auto [ctx, cancel] = WithTimeout(Background(), 2 * kWaitBound);
    auto hold = gate.Exclusive(ctx);
    ASSERT_TRUE(hold) << hold.error().text();
    events.Note("writer");
  });
  ASSERT_TRUE(WaitUntil([&] { return gate.WaitingWriters() == 1; }, "the writer waits for the reader"));
  std::thread other([&] {
    auto [ctx, cancel] = WithTimeout(Background(), 2 * kWaitBound);
    auto hold = gate.Shared(ctx);
    ASSERT_TRUE(hold) << hold.error().text();
    events.Note("reader of another thread");
  });
  ASSERT_TRUE(WaitUntil([&] { return gate.WaitingReaders() == 1; }, "another thread's reader waits behind the writer"));

  {
    auto [ctx, cancel] = WithTimeout(Background(), kWaitBound);
    auto again = gate.Shared(ctx);
    EXPECT_TRUE(again) << "the reader waited behind the writer that waits for it: " << again.error().text();
    if (again) {
      EXPECT_EQ(gate.Readers(), 2u);
      auto third = gate.Shared(ctx);
      EXPECT_TRUE(third);
      EXPECT_EQ(gate.Readers(), 3u);
    }
  }
  EXPECT_EQ(gate.Readers(), 1u);
  EXPECT_EQ(gate.WaitingWriters(), 1u) << "the writer waits for the first hold";
  EXPECT_TRUE(events.Seen().empty());

  first->Release();
  JoinWithin(writer, "the writer", 2 * kWaitBound);
  JoinWithin(other, "the other reader", 2 * kWaitBound);
  EXPECT_EQ(events.Seen(), (std::vector<std::string>{"writer", "reader of another thread"}));
  EXPECT_EQ(gate.Readers(), 0u);
}

// Every wait ends with its context: a writer's deadline, a reader's
// cancellation. A writer that gives up lets in the readers that waited
// behind it alone.
TEST(GateTest, WaitsEndWithTheirContext) {
  ManualDeadlineClock clock;
  Gate gate;
  auto reading = gate.Shared(Background());
  ASSERT_TRUE(reading);

  auto [writerCtx, cancelWriter] = WithTimeout(Background(), 1s);
  Result<LockHold> written = Fail("not yet");
  std::thread writer([&, ctx = writerCtx] { written = gate.Exclusive(ctx); });
  ASSERT_TRUE(WaitUntil([&] { return gate.WaitingWriters() == 1; }, "the writer waits"));
  Result<LockHold> behind = Fail("not yet");
  std::thread reader([&] { behind = gate.Shared(Background()); });
  ASSERT_TRUE(WaitUntil([&] { return gate.WaitingReaders() == 1; }, "a reader waits behind the writer"));

  clock.Advance(1s);
  JoinWithin(writer, "the writer past its deadline");
  ASSERT_FALSE(written);
  EXPECT_TRUE(Is(written.error(), errDeadlineExceeded)) << written.error().text();
  JoinWithin(reader, "the reader held back by the writer that gave up");
  ASSERT_TRUE(behind) << behind.error().text();
  EXPECT_EQ(gate.Readers(), 2u);
  behind->Release();
  reading->Release();

  // A reader waiting behind a writer that holds the gate, cancelled.
  auto writing = gate.Exclusive(Background());
  ASSERT_TRUE(writing);
  auto [readerCtx, cancelReader] = WithCancel(Background());
  Result<LockHold> cancelled = Fail("not yet");
  std::thread waiting([&, ctx = readerCtx] { cancelled = gate.Shared(ctx); });
  ASSERT_TRUE(WaitUntil([&] { return gate.WaitingReaders() == 1; }, "a reader waits for the writer"));
  cancelReader();
  JoinWithin(waiting, "the cancelled reader");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), errCanceled));
  EXPECT_EQ(gate.WaitingReaders(), 0u);
  writing->Release();
  EXPECT_TRUE(gate.Exclusive(Background())) << "the gate is free again";
}

TEST(MutexTest, OneHolderAtATimeAndWaitsEndWithTheirContext) {
  ManualDeadlineClock clock;
  Mutex mutex;
  auto held = mutex.Lock(Background());
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.TryLock()) << "taken twice";

  // A waiter past its deadline gives up.
  auto [ctx, cancel] = WithTimeout(Background(), 1s);
  Result<LockHold> late = Fail("not yet");
  std::thread waiter([&, ctx = ctx] { late = mutex.Lock(ctx); });
  ASSERT_TRUE(WaitUntil([&] { return mutex.Waiting() == 1; }, "a caller waits for the mutex"));
  clock.Advance(1s);
  JoinWithin(waiter, "the waiter past its deadline");
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), errDeadlineExceeded));
  EXPECT_EQ(mutex.Waiting(), 0u);

  // A waiter takes it when it is given back; a moved hold gives it back
  // once.
  Result<LockHold> next = Fail("not yet");
  std::thread second([&] { next = mutex.Lock(Background()); });
  ASSERT_TRUE(WaitUntil([&] { return mutex.Waiting() == 1; }, "a caller waits for the mutex"));
  LockHold moved = std::move(*held);
  held->Release();  // empty: nothing happens
  EXPECT_EQ(mutex.Waiting(), 1u);
  moved.Release();
  JoinWithin(second, "the waiter after the release");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_FALSE(mutex.TryLock());
  next->Release();
  EXPECT_TRUE(mutex.TryLock());
}

}  // namespace
}  // namespace sc
