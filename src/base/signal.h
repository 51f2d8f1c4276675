// A channel with room for exactly one signal.
//
// Used as a wake-up ("something was stored") and as a busy marker ("this
// controller endpoint is in use": whoever puts the signal in takes it out).
// Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace sc {

class Signal {
 public:
  // Puts the signal in when there is room; true when it was put in.
  bool TrySend();
  // Waits for room, then puts the signal in; fails with the context's error.
  Status Send(const Context& ctx);
  // Takes the signal out when there is one; true when one was taken.
  bool TryReceive();
  // Waits for a signal and takes it; fails with the context's error.
  Status Receive(const Context& ctx);
  // Waits at most `d` for a signal; true when one was taken, false when `d`
  // passed or `ctx` ended first.
  bool ReceiveFor(const Context& ctx, Duration d);
  bool Full() const;
  // Callers waiting in `Send`, `Receive` or `ReceiveFor` now (for tests and
  // diagnostics).
  size_t Waiting() const;

 private:
  // Waits (at most `limit`, when given) until the channel is `wantFull` or
  // `ctx` ends, and flips it; true when it was flipped.
  bool WaitUntil(const Context& ctx, bool wantFull, std::optional<Duration> limit);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
  size_t waiting_ = 0;
};

// Counts running tasks; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace sc
