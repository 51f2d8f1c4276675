#include "base/signal.h"

namespace sc {

// Waiters are woken under the lock so that one that returns may destroy
// the channel at once.
bool Signal::TrySend() {
  std::lock_guard lock(mu_);
  if (full_) return false;
  full_ = true;
  cv_.notify_all();
  return true;
}

bool Signal::TryReceive() {
  std::lock_guard lock(mu_);
  if (!full_) return false;
  full_ = false;
  cv_.notify_all();
  return true;
}

bool Signal::Full() const {
  std::lock_guard lock(mu_);
  return full_;
}

size_t Signal::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool Signal::WaitUntil(const Context& ctx, bool wantFull, std::optional<Duration> limit) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return full_ == wantFull || ctx.Done(); };
  ++waiting_;
  if (limit)
    cv_.wait_for(lock, *limit, ready);
  else
    cv_.wait(lock, ready);
  --waiting_;
  if (full_ != wantFull) return false;
  full_ = !wantFull;
  cv_.notify_all();
  return true;
}

Status Signal::Send(const Context& ctx) {
  if (WaitUntil(ctx, false, std::nullopt)) return Ok();
  return Fail(ctx.Err());
}

Status Signal::Receive(const Context& ctx) {
  if (WaitUntil(ctx, true, std::nullopt)) return Ok();
  return Fail(ctx.Err());
}

bool Signal::ReceiveFor(const Context& ctx, Duration d) { return WaitUntil(ctx, true, d); }

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  // Notify under the lock: a waiter may destroy the group as soon as it
  // sees the count at zero.
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

}  // namespace sc
