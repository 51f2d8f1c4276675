#include "base/locks.h"

#include <utility>

namespace sc {

namespace {

// Waits on `cv` under `lock` until `ready` holds or `ctx` ends; true when
// `ready` holds. The caller has registered a callback that notifies `cv`
// under the same lock when `ctx` ends. It is registered before the lock
// is taken (a context that has ended already runs it at once, on this
// thread) and stopped after the lock is released (stopping waits for a
// callback that is running, and the callback takes the lock).
template <class Ready>
bool WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready) {
  cv.wait(lock, [&] { return ready() || ctx.Done(); });
  return ready();
}

}  // namespace

LockHold::LockHold(LockHold&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      mutex_(std::exchange(other.mutex_, nullptr)),
      shared_(other.shared_),
      owner_(other.owner_) {}

LockHold& LockHold::operator=(LockHold&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    mutex_ = std::exchange(other.mutex_, nullptr);
    shared_ = other.shared_;
    owner_ = other.owner_;
  }
  return *this;
}

void LockHold::Release() {
  if (Gate* gate = std::exchange(gate_, nullptr)) {
    if (shared_)
      gate->unlockShared(owner_);
    else
      gate->unlockExclusive();
  }
  if (Mutex* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

// ---- Mutex -----------------------------------------------------------------

Result<LockHold> Mutex::Lock(const Context& ctx) {
  LockHold hold = TryLock();
  if (hold) return hold;
  DoneRegistration woken = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waiting_;
  const bool free = WaitFor(ctx, lock, cv_, [&] { return !held_; });
  --waiting_;
  if (!free) return Fail(ctx.Err());
  held_ = true;
  hold.mutex_ = this;
  return hold;
}

LockHold Mutex::TryLock() {
  LockHold hold;
  std::lock_guard lock(mu_);
  if (held_) return hold;
  held_ = true;
  hold.mutex_ = this;
  return hold;
}

size_t Mutex::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void Mutex::unlock() {
  // Notified under the lock: a waiter that takes it may destroy the mutex
  // once it is done.
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

// ---- Gate ------------------------------------------------------------------

bool Gate::admitsLocked(std::thread::id self) const {
  if (writer_) return false;
  return waitingWriters_ == 0 || holders_.contains(self);
}

void Gate::enterSharedLocked(std::thread::id self) {
  ++readers_;
  ++holders_[self];
}

Result<LockHold> Gate::Shared(const Context& ctx) {
  const std::thread::id self = std::this_thread::get_id();
  LockHold hold;
  hold.shared_ = true;
  hold.owner_ = self;
  {
    std::lock_guard lock(mu_);
    if (admitsLocked(self)) {
      enterSharedLocked(self);
      hold.gate_ = this;
      return hold;
    }
  }
  DoneRegistration woken = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waitingReaders_;
  const bool admitted = WaitFor(ctx, lock, cv_, [&] { return admitsLocked(self); });
  --waitingReaders_;
  if (!admitted) return Fail(ctx.Err());
  enterSharedLocked(self);
  hold.gate_ = this;
  return hold;
}

Result<LockHold> Gate::Exclusive(const Context& ctx) {
  LockHold hold;
  {
    std::lock_guard lock(mu_);
    if (!writer_ && readers_ == 0) {
      writer_ = true;
      hold.gate_ = this;
      return hold;
    }
  }
  DoneRegistration woken = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // From here on new readers wait.
  ++waitingWriters_;
  const bool free = WaitFor(ctx, lock, cv_, [&] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  if (!free) {
    // Readers held back by this writer alone may enter now.
    if (waitingWriters_ == 0) cv_.notify_all();
    return Fail(ctx.Err());
  }
  writer_ = true;
  hold.gate_ = this;
  return hold;
}

size_t Gate::WaitingWriters() const {
  std::lock_guard lock(mu_);
  return waitingWriters_;
}

size_t Gate::WaitingReaders() const {
  std::lock_guard lock(mu_);
  return waitingReaders_;
}

size_t Gate::Readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}

void Gate::unlockShared(std::thread::id owner) {
  std::lock_guard lock(mu_);
  --readers_;
  if (auto it = holders_.find(owner); it != holders_.end() && --it->second == 0) holders_.erase(it);
  // Only a writer waits for the readers to leave.
  if (readers_ == 0) cv_.notify_all();
}

void Gate::unlockExclusive() {
  std::lock_guard lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

}  // namespace sc
