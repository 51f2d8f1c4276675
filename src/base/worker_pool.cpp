#include "base/worker_pool.h"

#include <thread>
#include <utility>

namespace sc {

WorkerPool::~WorkerPool() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [&] { return workers_ == 0; });
    ended = takeEndedLocked();
  }
  for (std::thread& t : ended) t.join();
}

void WorkerPool::Run(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended = takeEndedLocked();
    if (queued_.size() < static_cast<size_t>(idle_)) {
      queued_.push_back(std::move(task));
      wake_.notify_one();
    } else {
      ++workers_;
      std::thread t([this, task = std::move(task)]() mutable { work(std::move(task)); });
      const std::thread::id id = t.get_id();
      threads_.emplace(id, std::move(t));
    }
  }
  // Those threads have left the pool and are only returning: joining them
  // costs at most the end of a thread.
  for (std::thread& t : ended) t.join();
}

std::vector<std::thread> WorkerPool::takeEndedLocked() {
  std::vector<std::thread> out;
  out.reserve(ended_ids_.size());
  for (const std::thread::id id : ended_ids_) {
    auto it = threads_.find(id);
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_ids_.clear();
  return out;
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
  // The last touch of the pool: the thread is joined by the next `Run` or
  // by the destructor, which goes on as soon as the lock is released.
  --workers_;
  ended_ids_.push_back(std::this_thread::get_id());
  ended_.notify_all();
}

}  // namespace sc
