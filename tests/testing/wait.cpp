/*
 * Implements the bounded waits: WaitUntil polls, a Latch blocks on a condition variable, and both
 * return a failure with the bound and the awaited thing. FailHungThread is the last resort of
 * JoinWithin and does not return.
 */
#include "testing/wait.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sc::testing {

::testing::AssertionResult WaitUntil(const std::function<bool()>& condition, std::string_view what,
                                     Duration bound) {
  const auto deadline = SteadyClock::now() + bound;
  for (;;) {
    // The condition is tested before the deadline, so it runs at least once even with a bound of
    // zero.
    if (condition()) return ::testing::AssertionSuccess();
    if (SteadyClock::now() >= deadline)
      return ::testing::AssertionFailure()
             << "gave up after " << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()
             << " ms waiting for: " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Latch::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Latch::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

::testing::AssertionResult Latch::Wait(std::string_view what, Duration bound) const {
  std::unique_lock lock(mu_);
  // The predicate covers a latch opened before the wait began as well as spurious wakeups.
  if (cv_.wait_for(lock, bound, [&] { return open_; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "gave up after " << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()
         << " ms waiting for: " << what;
}

void FailHungThread(std::string_view what) {
  ADD_FAILURE() << "a thread did not end: " << what;
  std::fprintf(stderr, "a thread did not end: %.*s; ending the test process\n", static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, which the hung thread could disturb; hence the
  // explicit flush above.
  std::_Exit(1);
}

}  // namespace sc::testing
