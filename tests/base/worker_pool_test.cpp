#include "base/worker_pool.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using ::sc::testing::Latch;
using ::sc::testing::WaitUntil;

// Every task starts at once, however many are running: none of them can
// finish before all have started.
TEST(WorkerPoolTest, TasksRunTogetherWithoutALimit) {
  constexpr int kTasks = 16;
  std::atomic<int> entered{0};
  Latch all, finished;
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    for (int i = 0; i < kTasks; ++i) {
      pool.Run([&] {
        if (++entered == kTasks) all.Open();
        EXPECT_TRUE(all.Wait("every task started"));
        if (++done == kTasks) finished.Open();
      });
    }
    ASSERT_TRUE(finished.Wait("every task finished"));
    EXPECT_EQ(pool.Workers(), kTasks);
  }
}

// A task started while a worker waits runs on that worker: no thread is
// made for it.
TEST(WorkerPoolTest, WaitingWorkerTakesTheNextTask) {
  WorkerPool pool;
  std::mutex mu;
  std::vector<std::thread::id> ran;
  for (int i = 0; i < 3; ++i) {
    Latch done;
    pool.Run([&] {
      std::lock_guard lock(mu);
      ran.push_back(std::this_thread::get_id());
      done.Open();
    });
    ASSERT_TRUE(done.Wait("the task ran"));
    ASSERT_TRUE(WaitUntil([&] { return pool.Idle() == 1; }, "the worker waits for work"));
  }
  EXPECT_EQ(pool.Workers(), 1);
  EXPECT_EQ(ran[1], ran[0]);
  EXPECT_EQ(ran[2], ran[0]);
}

TEST(WorkerPoolTest, IdleWorkerEndsAfterItsLimit) {
  WorkerPool pool(10ms);
  Latch done;
  pool.Run([&] { done.Open(); });
  ASSERT_TRUE(done.Wait("the task ran"));
  EXPECT_TRUE(WaitUntil([&] { return pool.Workers() == 0; }, "the idle worker ended"));
  // A task after that gets a new worker.
  Latch again;
  pool.Run([&] { again.Open(); });
  EXPECT_TRUE(again.Wait("the next task ran"));
}

TEST(WorkerPoolTest, DestructorWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  Latch entered, release;
  std::thread releaser;
  {
    WorkerPool pool;
    pool.Run([&] {
      entered.Open();
      EXPECT_TRUE(release.Wait("released"));
      std::this_thread::yield();
      finished = true;
    });
    ASSERT_TRUE(entered.Wait("the task started"));
    releaser = std::thread([&] { release.Open(); });
  }
  EXPECT_TRUE(finished);
  releaser.join();
}

// Counts, as its thread ends, the end of the thread-local state that a
// library keeps for a thread; slow, so that a pool that does not wait for
// it is seen.
struct ThreadState {
  std::atomic<int>* ended = nullptr;
  ~ThreadState() {
    if (!ended) return;
    std::this_thread::sleep_for(20ms);
    ended->fetch_add(1);
  }
};

TEST(WorkerPoolTest, DestructorWaitsUntilTheWorkersThreadsHaveEnded) {
#ifdef _WIN32
  // MinGW's runtime under Wine was seen returning from a join before the
  // joined thread's thread_local destructors had run: what this counts is
  // not the pool's to give there.
  GTEST_SKIP() << "thread_local destructors may run after a join returns on this runtime";
#endif
  std::atomic<int> ended{0};
  constexpr int kTasks = 3;
  Latch release;
  std::atomic<int> started{0};
  {
    WorkerPool pool(5ms);
    for (int i = 0; i < kTasks; ++i) {
      pool.Run([&] {
        thread_local ThreadState state;
        state.ended = &ended;
        started.fetch_add(1);
        EXPECT_TRUE(release.Wait("released"));
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return started.load() == kTasks; }, "every task started"));
    release.Open();
    // One worker ends on its idle limit before the pool does: its thread
    // is joined all the same.
    ASSERT_TRUE(WaitUntil([&] { return pool.Workers() < kTasks; }, "a worker ended on its idle limit"));
  }
  EXPECT_EQ(ended.load(), kTasks);
}

}  // namespace
}  // namespace sc
