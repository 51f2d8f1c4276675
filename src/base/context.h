// Cancellable contexts with deadlines.
//
// A `Context` is a cheap handle shared by everything one operation starts.
// It ends once: when its cancel function is called, when its deadline
// passes, or when its parent ends. After that `Err()` says why
// (`errCanceled` or `errDeadlineExceeded`, recognised by identity).
//
// Every blocking step in the program takes a Context. To abort a blocking
// system call when the context ends, register a callback with `OnDone`
// (e.g. one that closes the socket) and stop the registration afterwards.
//
// All operations are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace sc {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

// "context canceled" and "context deadline exceeded".
extern const Error errCanceled;
extern const Error errDeadlineExceeded;

namespace internal {
struct ContextState;
struct DoneCallback;
}  // namespace internal

// Handle of a callback registered with Context::OnDone.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  // Prevents the callback from running. Gives true when it had not started;
  // when it is running on another thread, waits until it has finished and
  // gives false. Idempotent.
  bool Stop();

 private:
  friend class Context;
  std::weak_ptr<internal::ContextState> state_;
  std::shared_ptr<internal::DoneCallback> callback_;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  bool Done() const;
  // No error while the context is live.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline (nullopt when there is none).
  std::optional<Duration> Remaining() const;

  // Blocks until the context ends or `d` has passed; true when it ended.
  bool WaitFor(Duration d) const;
  void Wait() const;

  // Runs `fn` once when the context ends: at once on this thread if it
  // already has, otherwise on the thread that ends it. Callbacks must be
  // short and must not block on the context's own operations.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, SteadyTime);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// Ends its context with `errCanceled` when called or destroyed, and releases
// the context's hold on its parent. Movable; calling it twice is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();
  void operator()();

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit CancelFunc(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
// A child that ends `timeout` from now on the deadline clock (see
// `DeadlineAfter`: a timeout too long to represent means no earlier end).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context that does not end when `parent` ends (for work that must not be
// cut short, such as storing an observation already acquired).
Context WithoutCancel(const Context& parent);

// Waits `d` or until the context ends; true when the whole time passed.
bool SleepFor(const Context& ctx, Duration d);

// The time that deadlines are measured in: `WithTimeout`, `Remaining`, and
// the one timer thread that ends contexts whose deadline has passed read
// it. The steady clock unless a test installs a manual one, so that
// deadline tests need no real waits. (Waits for a duration, such as
// `WaitFor`, and socket deadlines keep the steady clock.)
class DeadlineClock {
 public:
  virtual ~DeadlineClock() = default;
  virtual SteadyTime Now() const = 0;
  // The timer thread is about to wait for the clock to reach `when` (its
  // earliest deadline); called with the timer's lock held.
  virtual void TimerWaits(SteadyTime when) const { (void)when; }
};

// Installs `clock` (nullptr: the steady clock again) and gives the previous
// one. For tests: install it before the contexts it is to govern are made,
// and keep it alive until it is replaced. A manual clock calls
// `DeadlineClockMoved` after each move.
const DeadlineClock* SetDeadlineClock(const DeadlineClock* clock);
// Makes the timer thread read the clock again.
void DeadlineClockMoved();
// The current time of the deadline clock.
SteadyTime DeadlineNow();
// `DeadlineNow() + d`, saturating at the clock's range rather than
// wrapping: a duration worked out from a time far ahead (a job that
// expires in the year 9999) must give a deadline far ahead, never one in
// the past. Every deadline made from a duration goes through here.
SteadyTime DeadlineAfter(Duration d);
// Contexts waiting in the deadline timer (for tests and diagnostics): every
// context that has a deadline of its own and has not ended yet.
size_t PendingDeadlines();

}  // namespace sc
