// Locks whose waits end with a Context.
//
// `Mutex` admits one holder at a time; `Gate` is a reader/writer lock. A
// wait for either ends when the lock is granted or when the caller's
// context ends (cancelled or past its deadline), whichever comes first, so
// a caller that must answer in time (an HTTP handler, a task that is
// stopping) never waits longer than its context allows. Both are built on
// std::mutex and std::condition_variable and behave the same on every
// platform: the fairness of the system's own reader/writer locks differs
// (one lets readers pass a waiting writer for ever, another queues them
// behind it), and code that is correct on one can starve or deadlock on
// the other.
//
// A grant is a `LockHold`, which releases the lock when it is destroyed or
// `Release`d. A hold may be moved, but it is released on the thread that
// took it (a gate counts its shared holds per thread).
//
// All operations are safe to call from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

namespace sc {

class Gate;
class Mutex;

// What a `Gate` or a `Mutex` granted; releases it when destroyed.
class LockHold {
 public:
  LockHold() = default;
  LockHold(LockHold&& other) noexcept;
  LockHold& operator=(LockHold&& other) noexcept;
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold() { Release(); }

  // Gives the lock back; a hold that is empty (released, moved from or
  // default) is left as it is.
  void Release();
  explicit operator bool() const { return gate_ != nullptr || mutex_ != nullptr; }

 private:
  friend class Gate;
  friend class Mutex;
  Gate* gate_ = nullptr;
  Mutex* mutex_ = nullptr;
  bool shared_ = false;
  std::thread::id owner_;  // the thread that took a shared hold
};

// A mutual-exclusion lock. Not re-entrant: a thread that holds it and asks
// again waits until its context ends. Waiters are not served in any
// particular order.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits until the lock is free and takes it; fails with the context's
  // error when the context ends first.
  Result<LockHold> Lock(const Context& ctx);
  // Takes the lock when it is free; an empty hold when it is not.
  LockHold TryLock();

  // Callers waiting in `Lock` now (for tests and diagnostics).
  size_t Waiting() const;

 private:
  friend class LockHold;
  void unlock();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  size_t waiting_ = 0;
};

// A reader/writer lock that prefers its writers: once a writer waits, a
// reader that does not hold the gate already waits behind it. So a writer
// waits only for the readers that hold the gate when it arrives, never for
// readers that come after it, however closely they follow one another;
// how long that is depends only on how long each reader keeps its hold.
// Readers wait for the writers ahead of them, each for as long as it holds
// the gate exclusively. Writers among themselves are served in no
// particular order, and a stream of writers would hold readers back for as
// long as it lasts: writers must be few and short.
//
// A thread that already holds the gate shared is admitted again at once,
// even while a writer waits: it is one of the readers that writer waits
// for, and making it wait behind the writer would deadlock both. The
// preference cannot see other waits, though: a reader that holds the gate
// and waits for something held by a thread that must take the gate (again)
// before it lets go closes a cycle as soon as a writer queues between them.
// Users keep to an order that rules this out (see the runtime's locks).
//
// A thread that holds the gate must not ask for it exclusively: the wait
// would end only with its context.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes the gate shared: at once when no writer holds it or waits for it,
  // or when this thread holds it shared already; otherwise waits until the
  // writers have gone. Fails with the context's error when the context
  // ends first.
  Result<LockHold> Shared(const Context& ctx);
  // Takes the gate exclusively once no reader or writer holds it; readers
  // that arrive meanwhile wait. Fails with the context's error when the
  // context ends first; readers held back by this wait alone are then let
  // in.
  Result<LockHold> Exclusive(const Context& ctx);

  // Writers waiting in `Exclusive` now, readers waiting in `Shared` now,
  // and shared holds now (for tests and diagnostics).
  size_t WaitingWriters() const;
  size_t WaitingReaders() const;
  size_t Readers() const;

 private:
  friend class LockHold;
  void unlockShared(std::thread::id owner);
  void unlockExclusive();
  // Whether a reader on thread `self` may enter now; mu_ held.
  bool admitsLocked(std::thread::id self) const;
  void enterSharedLocked(std::thread::id self);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool writer_ = false;        // a writer holds the gate
  size_t readers_ = 0;         // shared holds
  size_t waitingWriters_ = 0;  // writers waiting in `Exclusive`
  size_t waitingReaders_ = 0;  // readers waiting in `Shared`
  std::unordered_map<std::thread::id, size_t> holders_;  // shared holds per thread
};

}  // namespace sc
