// A deadline clock that moves only when a test moves it.
//
// While one is alive, every deadline is measured in its time (see
// `SetDeadlineClock`): a context made with `WithTimeout(ctx, 20ms)` ends
// once the test has advanced the clock by 20 ms, and not before, with no
// real waiting. It starts at the steady clock's current time.
#pragma once

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/context.h"
#include "testing/wait.h"

namespace sc::testing {

class ManualDeadlineClock final : public DeadlineClock {
 public:
  ManualDeadlineClock() : now_(SteadyClock::now()) { previous_ = SetDeadlineClock(this); }
  ~ManualDeadlineClock() override { SetDeadlineClock(previous_); }
  ManualDeadlineClock(const ManualDeadlineClock&) = delete;
  ManualDeadlineClock& operator=(const ManualDeadlineClock&) = delete;

  SteadyTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    DeadlineClockMoved();
  }

  void TimerWaits(SteadyTime when) const override {
    std::lock_guard lock(mu_);
    timerWaitsFor_ = when;
    cv_.notify_all();
  }
  // Waits until the timer thread waits for the deadline `when`.
  ::testing::AssertionResult AwaitTimerWaitingFor(SteadyTime when, Duration bound = kWaitBound) const {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, bound, [&] { return timerWaitsFor_ == when; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the deadline timer never waited for the expected deadline";
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SteadyTime now_;
  mutable SteadyTime timerWaitsFor_{};
  const DeadlineClock* previous_ = nullptr;
};

}  // namespace sc::testing
