// The machine-wide update lock between real processes: this test program
// started again as the other holder.
#include "platform/update_lock.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "testing/self_child.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::LineFromParent;
using testing::ReportToParent;
using testing::SelfChild;

constexpr const char* kChildNameEnv = "SC_UPDATE_LOCK_CHILD_NAME";
constexpr const char* kChildRoleEnv = "SC_UPDATE_LOCK_CHILD_ROLE";

// Runs only as the other process of the tests below, in the role its
// parent gives it:
//  - "wait-then-hold": takes the lock, reporting "waiting" when it first
//    finds it held; reports "acquired", holds the lock until the parent
//    sends a line, then releases it and reports "released".
//  - "hold-and-die": takes the lock, reports "acquired", and once the
//    parent sends a line ends the process at once without releasing it.
TEST(UpdateLockChild, TakesTheLockInTheRoleItIsGiven) {
  const char* name = std::getenv(kChildNameEnv);
  const char* role = std::getenv(kChildRoleEnv);
  if (!name || !role) GTEST_SKIP() << "runs only as the child process of the update lock tests";
  auto [ctx, cancel] = WithTimeout(Context::Background(), testing::kWaitBound);
  bool reported = false;
  auto lock = UpdateLock::Acquire(ctx, {name, [&] {
                                          if (!std::exchange(reported, true)) ReportToParent("waiting");
                                        }});
  if (!lock) {
    ReportToParent("error: " + lock.error().text());
    FAIL() << lock.error().text();
  }
  ReportToParent("acquired");
  (void)LineFromParent();
  if (std::string_view(role) == "hold-and-die") std::_Exit(0);
  const Status released = lock->Release();
  ReportToParent(released ? "released" : "error: " + released.error().text());
}

class UpdateLockTest : public ::testing::Test {
 protected:
  // A lock of this test alone: a file in the test's folder, or on Windows
  // a mutex with a name of its own in the same global namespace as the
  // real one.
  std::string Name() {
#ifdef _WIN32
    return "Global\\sc-test-update-lock-" + id;
#else
    return dir.Join("locks/update.lock");
#endif
  }

  testing::TempDir dir;
  const std::string id = NewUUIDString();
};

TEST_F(UpdateLockTest, ASecondHolderInAnotherProcessWaitsForTheFirstAndGivesUpWhenItsContextEnds) {
  const std::string name = Name();
  auto first = UpdateLock::Acquire(Context::Background(), {name});
  ASSERT_TRUE(first) << first.error().text();

  SelfChild child("UpdateLockChild.*", {{kChildNameEnv, name}, {kChildRoleEnv, "wait-then-hold"}});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.NextReport(), "waiting") << child.Output();
  ASSERT_TRUE(first->Release());
  ASSERT_EQ(child.NextReport(), "acquired") << "the child takes the lock once it is released\n" << child.Output();

  // Now this process is the second holder, while the child holds the lock:
  // it waits until its context ends, cancelled or past its deadline.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int busy = 0;
    auto second = UpdateLock::Acquire(ctx, {name, [&, &cancel = cancel] {
                                              ++busy;
                                              cancel();
                                            }});
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), errCanceled)) << second.error().text();
    EXPECT_EQ(busy, 1);
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    int busy = 0;
    auto second = UpdateLock::Acquire(ctx, {name, [&] { ++busy; }});
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), errDeadlineExceeded)) << second.error().text();
    EXPECT_GE(busy, 1);
  }

  ASSERT_TRUE(child.Send("release"));
  ASSERT_EQ(child.NextReport(), "released") << child.Output();
  int busy = 0;
  auto third = UpdateLock::Acquire(Context::Background(), {name, [&] { ++busy; }});
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(busy, 0) << "a released lock is taken at once";
  EXPECT_EQ(child.Wait(), 0) << child.Output();
}

// The holder dies while this process waits with the lock open: on Windows
// the mutex is then abandoned rather than released, and the waiter owns it
// all the same.
TEST_F(UpdateLockTest, AHolderWhoseProcessEndsWithoutReleasingLeavesTheLockToTheWaiter) {
  const std::string name = Name();
  SelfChild child("UpdateLockChild.*", {{kChildNameEnv, name}, {kChildRoleEnv, "hold-and-die"}});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.NextReport(), "acquired") << child.Output();

  auto [ctx, cancel] = WithTimeout(Context::Background(), testing::kWaitBound);
  bool told = false;
  auto lock = UpdateLock::Acquire(ctx, {name, [&] {
                                          if (!std::exchange(told, true)) child.Send("die");
                                        }});
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(told) << "this process waited while the holder lived";
  EXPECT_TRUE(lock->Release());
  EXPECT_EQ(child.Wait(), 0) << child.Output();
}

TEST_F(UpdateLockTest, TheOwningThreadAloneReleasesAndCannotTakeTheLockTwice) {
  const std::string name = Name();
  auto lock = UpdateLock::Acquire(Context::Background(), {name});
  ASSERT_TRUE(lock) << lock.error().text();

  auto again = UpdateLock::Acquire(Context::Background(), {name});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), errUpdateLockHeldHere)) << again.error().text();
  EXPECT_EQ(again.error().text(), "update lock is already held by this thread");

  Status fromOther;
  std::thread([&] { fromOther = lock->Release(); }).join();
  ASSERT_FALSE(fromOther);
  EXPECT_EQ(fromOther.error().text(), "update lock can only be released by the thread that took it");
  EXPECT_TRUE(lock->held());

  // Another thread of this process waits like another process.
  Error waited;
  std::thread([&] {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto other = UpdateLock::Acquire(ctx, {name, [&, &cancel = cancel] { cancel(); }});
    waited = other ? Error::New("taken while held") : other.error();
  }).join();
  EXPECT_TRUE(Is(waited, errCanceled)) << waited.text();

  UpdateLock moved = std::move(*lock);
  EXPECT_TRUE(moved.held());
  EXPECT_TRUE(moved.Release());
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(moved.Release()) << "releasing a released lock does nothing";

  // Free now, also for another thread, and even under an ended context.
  Status taken;
  std::thread([&] {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto other = UpdateLock::Acquire(ctx, {name});
    taken = other ? other->Release() : Status(Fail(other.error()));
  }).join();
  EXPECT_TRUE(taken) << taken.error().text();
}

TEST_F(UpdateLockTest, DestroyingAHeldLockReleasesIt) {
  const std::string name = Name();
  {
    auto lock = UpdateLock::Acquire(Context::Background(), {name});
    ASSERT_TRUE(lock) << lock.error().text();
  }
  Status taken;
  std::thread([&] {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto other = UpdateLock::Acquire(ctx, {name, [&, &cancel = cancel] { cancel(); }});
    taken = other ? other->Release() : Status(Fail(other.error()));
  }).join();
  EXPECT_TRUE(taken) << taken.error().text();
}

}  // namespace
}  // namespace sc
