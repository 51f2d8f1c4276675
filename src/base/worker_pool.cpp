#include "base/worker_pool.h"

#include <thread>
#include <utility>

namespace sc {

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return workers_ == 0; });
}

void WorkerPool::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (queued_.size() < static_cast<size_t>(idle_)) {
    queued_.push_back(std::move(task));
    wake_.notify_one();
    return;
  }
  ++workers_;
  std::thread([this, task = std::move(task)]() mutable { work(std::move(task)); }).detach();
}

int WorkerPool::Workers() {
  std::lock_guard lock(mu_);
  return workers_;
}

int WorkerPool::Idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::work(std::function<void()> task) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (task) {
      lock.unlock();
      task();
      task = nullptr;  // whatever the task holds is released before the worker waits
      lock.lock();
    }
    if (!queued_.empty()) {
      task = std::move(queued_.front());
      queued_.pop_front();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, idleLimit_, [&] { return !queued_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  // The last touch of the pool: the destructor may go on as soon as the
  // lock is released.
  --workers_;
  ended_.notify_all();
}

}  // namespace sc
