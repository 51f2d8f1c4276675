// Threads that outlive the tasks they run.
//
// `WorkerPool::Run` starts a task at once: on a worker that is waiting for
// work when there is one, otherwise on a new worker. There is no limit on
// the number of tasks running together, exactly as with a thread per task;
// what is saved is the creation and end of a thread for every task, which
// a loop that starts short tasks many times a second otherwise pays each
// time. A worker that has waited `idleLimit` without work ends.
//
// The destructor waits until every task has returned and every worker's
// thread has ended, its thread-local state (the libraries' included)
// released: nothing of the pool runs on after it. All operations are safe
// to call from any thread, but not from a task of the same pool once its
// destructor has begun.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace sc {

class WorkerPool {
 public:
  explicit WorkerPool(Duration idleLimit = std::chrono::seconds(10)) : idleLimit_(idleLimit) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Run(std::function<void()> task);

  // Workers alive now, running a task or waiting for one, and those of
  // them waiting (for tests).
  int Workers();
  int Idle();

 private:
  void work(std::function<void()> task);
  // Takes the threads of the workers that have ended, to be joined once
  // `mu_` is released. Called with `mu_` held.
  std::vector<std::thread> takeEndedLocked();

  const Duration idleLimit_;
  std::mutex mu_;
  std::condition_variable wake_;   // a task was queued, or the pool stops
  std::condition_variable ended_;  // a worker ended
  // Tasks handed to waiting workers; never more than `idle_`, so that
  // every queued task has a worker that will take it at once.
  std::deque<std::function<void()>> queued_;
  int idle_ = 0;     // workers waiting for a task
  int workers_ = 0;  // workers alive
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> threads_;  // every worker not yet joined
  std::vector<std::thread::id> ended_ids_;           // workers past their last touch of the pool
};

}  // namespace sc
