// Bounded waits for tests: a test waits for the condition it needs (another
// thread has queued, a peer has closed) instead of sleeping and hoping, and
// a wait that can never end fails the test with a message instead of
// hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

namespace sc::testing {

// Long enough for a loaded machine, short enough to fail a hung test.
inline constexpr Duration kWaitBound = std::chrono::seconds(20);

// Checks `condition` until it holds (true) or `bound` has passed (a failure
// naming `what`). For state that no hook reports; prefer a `Latch` where the
// code under test can call one.
::testing::AssertionResult WaitUntil(const std::function<bool()>& condition, std::string_view what,
                                     Duration bound = kWaitBound);

// A one-way rendezvous: `Open` from any thread releases every `Wait`.
class Latch {
 public:
  void Open();
  bool IsOpen() const;
  // True once open; a failure naming `what` after `bound`.
  ::testing::AssertionResult Wait(std::string_view what, Duration bound = kWaitBound) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

// Joins `t` if it ends within `bound`; otherwise fails naming `what` and
// detaches it, so that the test reports the hang instead of blocking. A
// detached thread may still touch the test's objects, so the process is
// ended at once.
template <class Thread>
void JoinWithin(Thread& t, std::string_view what, Duration bound = kWaitBound);

void FailHungThread(std::string_view what);

template <class Thread>
void JoinWithin(Thread& t, std::string_view what, Duration bound) {
  if (!t.joinable()) return;
  Latch ended;
  // The thread cannot be asked whether it has ended; a helper joins it and
  // reports.
  std::thread joiner([&] {
    t.join();
    ended.Open();
  });
  if (!ended.Wait(what, bound)) {
    joiner.detach();
    FailHungThread(what);
  }
  joiner.join();
}

}  // namespace sc::testing
