/*
 * Implements contexts that end by cancellation, by deadline or with their parent. Copies of a
 * context share one state; Cancel marks it done, wakes the waiters and runs the registered
 * callbacks. A child registers such a callback on its parent, so an end spreads down the tree but
 * not up. A single timer thread holds the contexts with a deadline of their own and ends them
 * through the same Cancel. The timer's lock may be held while a state's lock is taken, never the
 * reverse, and callbacks run with neither held.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace sc {

const Error errCanceled = Error::New("context canceled");
const Error errDeadlineExceeded = Error::New("context deadline exceeded");

namespace internal {

// A callback goes from pending to running to finished, or from pending to stopped. The change out
// of pending happens under mu, so when an ending context and Stop race, exactly one of them wins.
struct DoneCallback {
  enum class Phase { kPending, kRunning, kFinished, kStopped };
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kPending;
  // Lets Stop notice that it was called from inside the callback, where waiting for the end would
  // deadlock.
  std::thread::id runner;
};

struct ContextState;
using TimerEntries = std::multimap<SteadyTime, std::weak_ptr<ContextState>>;

struct ContextState {
  // False for the background context and for WithoutCancel; OnDone then registers nothing, since
  // the state never ends.
  bool cancellable = true;
  std::optional<SteadyTime> deadline;
  // This context's entry in the deadline timer, if it has one; guarded by
  // the timer's lock.
  std::optional<TimerEntries::iterator> timerEntry;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::unordered_map<DoneCallback*, std::shared_ptr<DoneCallback>> callbacks;
  DoneRegistration parent;  // the hold on the parent, released on cancel
};

namespace {

void RunCallback(const std::shared_ptr<DoneCallback>& cb) {
  {
    std::lock_guard lock(cb->mu);
    if (cb->phase != DoneCallback::Phase::kPending) return;
    cb->phase = DoneCallback::Phase::kRunning;
    cb->runner = std::this_thread::get_id();
  }
  // Runs without the callback's lock, so the function may itself call Stop on its registration.
  cb->fn();
  {
    std::lock_guard lock(cb->mu);
    cb->phase = DoneCallback::Phase::kFinished;
    // Drops whatever the function captured as soon as it has run, even if the registration lives
    // on.
    cb->fn = nullptr;
  }
  cb->cv.notify_all();
}

std::atomic<const DeadlineClock*> manualClock{nullptr};

SteadyTime ClockNow() {
  const DeadlineClock* clock = manualClock.load();
  return clock ? clock->Now() : SteadyClock::now();
}

// One thread ends every context whose deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  // Adds a context unless it has already ended. One that ends meanwhile is
  // marked done before it removes itself under the timer's lock, so no
  // ended context stays in the timer.
  void Add(SteadyTime when, const std::shared_ptr<ContextState>& s);

  // The loop holds this lock from its clock check until it waits, so taking it here keeps the
  // wake-up from falling in between and being lost.
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // Drops the entry of a context that ended before its deadline, so that
  // the timer holds only contexts that are still running.
  void Remove(ContextState& s) {
    std::lock_guard lock(mu_);
    // The loop clears this entry before it ends a context itself, so the Remove that follows from
    // Cancel does nothing.
    if (!s.timerEntry) return;
    entries_.erase(*s.timerEntry);
    s.timerEntry.reset();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  TimerEntries entries_;
  bool stop_ = false;
  std::thread thread_;
};

void DeadlineTimer::Add(SteadyTime when, const std::shared_ptr<ContextState>& s) {
  std::lock_guard lock(mu_);
  {
    std::lock_guard stateLock(s->mu);
    if (s->done) return;
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  auto it = entries_.emplace(when, s);
  s->timerEntry = it;
  // Only a new earliest deadline shortens the thread's wait; for a later one it already wakes in
  // time.
  if (it == entries_.begin()) cv_.notify_one();
}

// The first call wins: its error is kept, and later calls return without effect. The callbacks are
// taken out under the lock but run after it is released, because they may use this context.
void Cancel(const std::shared_ptr<ContextState>& s, const Error& err) {
  std::unordered_map<DoneCallback*, std::shared_ptr<DoneCallback>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    callbacks.swap(s->callbacks);
  }
  // Follows the done mark, on which Add relies, and runs outside the state's lock, because Add
  // takes the timer's lock first and the state's second.
  if (s->deadline) DeadlineTimer::Instance().Remove(*s);
  s->cv.notify_all();
  for (auto& [_, cb] : callbacks) RunCallback(cb);
  // When the parent's callback led here, this is the thread running it, so Stop returns without
  // waiting for itself.
  s->parent.Stop();
}

void DeadlineTimer::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    if (const SteadyTime when = first->first; ClockNow() < when) {
      // A copy: the entry may be removed while this waits. A manual clock
      // says when it has moved.
      if (const DeadlineClock* clock = manualClock.load()) {
        clock->TimerWaits(when);
        cv_.wait(lock);
      }
      else {
        cv_.wait_until(lock, when);
      }
      // Every wake-up starts over, since the first entry, the clock or the stop flag may have
      // changed meanwhile.
      continue;
    }
    std::shared_ptr<ContextState> s = first->second.lock();
    // The pointer is empty when the context was dropped without being ended; its entry is then
    // simply erased.
    if (s) s->timerEntry.reset();
    entries_.erase(first);
    // Cancel takes this lock again through Remove, and its callbacks may create new deadlines, so
    // it must be free here.
    lock.unlock();
    if (s) Cancel(s, errDeadlineExceeded);
    lock.lock();
  }
}

std::shared_ptr<ContextState> NeverEnding() {
  auto s = std::make_shared<ContextState>();
  s->cancellable = false;
  return s;
}

}  // namespace
}  // namespace internal

using internal::ContextState;
using internal::DoneCallback;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    // The callback held so far is stopped first, which can block while another thread is running
    // it.
    Stop();
    state_ = std::move(other.state_);
    callback_ = std::move(other.callback_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Stop(); }

// True only if the callback was kept from running. If another thread is running it, this waits for
// the end, so the caller may then free what the callback uses.
bool DoneRegistration::Stop() {
  if (!callback_) return false;
  auto cb = std::move(callback_);
  callback_.reset();
  bool stopped = false;
  {
    std::unique_lock lock(cb->mu);
    switch (cb->phase) {
      case DoneCallback::Phase::kPending:
        cb->phase = DoneCallback::Phase::kStopped;
        cb->fn = nullptr;
        stopped = true;
        break;
      case DoneCallback::Phase::kRunning:
        if (cb->runner != std::this_thread::get_id())
          cb->cv.wait(lock, [&] { return cb->phase == DoneCallback::Phase::kFinished; });
        break;
      default:
        break;
    }
  }
  // The callback's lock is released before the state's is taken. Erasing the entry keeps a
  // long-lived parent from collecting callbacks of children that are gone.
  if (stopped) {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mu);
      s->callbacks.erase(cb.get());
    }
  }
  state_.reset();
  return stopped;
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> background = internal::NeverEnding();
  return Context(background);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  // Negative once the deadline has passed.
  return std::chrono::duration_cast<Duration>(*state_->deadline - internal::ClockNow());
}

// True if the context ended within the time given. The wait runs on real time even when a manual
// deadline clock is set.
bool Context::WaitFor(Duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

// Blocks forever on a context that cannot be cancelled.
void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  if (!state_->cancellable) return reg;
  auto cb = std::make_shared<DoneCallback>();
  cb->fn = std::move(fn);
  {
    std::lock_guard lock(state_->mu);
    // Tested under the same lock in which Cancel sets done and takes the callbacks, so a new
    // callback is either among those or runs right below.
    if (!state_->done) {
      state_->callbacks.emplace(cb.get(), cb);
      reg.state_ = state_;
      reg.callback_ = cb;
      return reg;
    }
  }
  // The context has already ended: the function runs on the calling thread before OnDone returns,
  // and the registration is empty.
  internal::RunCallback(cb);
  return reg;
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Dropping the CancelFunc ends its context, so it must be kept for as long as the context is in
// use.
CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() {
  if (!state_) return;
  internal::Cancel(state_, errCanceled);
  state_.reset();
}

namespace {

// A child of `parent` that ends at `deadline` when that comes before the
// parent's deadline. Everything that other threads read without the
// child's lock (its deadline) is set before the parent can reach the child;
// the deadline timer skips a child that its parent has already ended.
std::shared_ptr<ContextState> NewChild(const Context& parent, const std::shared_ptr<ContextState>& parentState,
                                       std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<ContextState>();
  // With a parent ending at 10, a child asking for 15 or 10 takes over the 10 and needs no timer
  // entry, as the parent ends it. A child asking for 5 has its own deadline.
  const bool own = deadline && !(parentState->deadline && *parentState->deadline <= *deadline);
  s->deadline = own ? deadline : parentState->deadline;
  std::weak_ptr<ContextState> weak = s;
  std::weak_ptr<ContextState> weakParent = parentState;
  // Weak pointers keep the parent's callback from holding the child alive.
  auto reg = parent.OnDone([weak, weakParent] {
    auto child = weak.lock();
    auto p = weakParent.lock();
    if (!child) return;
    Error err;
    if (p) {
      std::lock_guard lock(p->mu);
      err = p->err;
    }
    internal::Cancel(child, err ? err : errCanceled);
  });
  {
    std::lock_guard lock(s->mu);
    // If the parent has already ended the child, Cancel may be past its use of this field, so the
    // registration is left to be stopped on return.
    if (!s->done) s->parent = std::move(reg);
  }
  if (!own) return s;
  // A zero or negative timeout ends the child before the caller receives it, without using the
  // timer.
  if (*deadline <= internal::ClockNow())
    internal::Cancel(s, errDeadlineExceeded);
  else
    internal::DeadlineTimer::Instance().Add(*deadline, s);
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent, parent.state_, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto s = NewChild(parent, parent.state_, deadline);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, DeadlineAfter(timeout));
}

// Drops the parent's deadline as well as its cancellation.
Context WithoutCancel(const Context&) { return Context(internal::NeverEnding()); }

// True after the full time, false if the context ended first.
bool SleepFor(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

// Only the pointer is stored, so the clock must outlive its use here. The timer is woken to
// measure its deadlines against the new clock.
const DeadlineClock* SetDeadlineClock(const DeadlineClock* clock) {
  const DeadlineClock* previous = internal::manualClock.exchange(clock);
  DeadlineClockMoved();
  return previous;
}

void DeadlineClockMoved() { internal::DeadlineTimer::Instance().Wake(); }

SteadyTime DeadlineNow() { return internal::ClockNow(); }

SteadyTime DeadlineAfter(Duration d) {
  const SteadyTime now = internal::ClockNow();
  const auto ticks = std::chrono::duration_cast<SteadyTime::duration>(d).count();
  SteadyTime::rep sum;
  // A sum too large for the type is held at the end of the range, so a huge timeout means the
  // latest possible time and does not wrap into the past.
  if (__builtin_add_overflow(now.time_since_epoch().count(), ticks, &sum))
    return ticks > 0 ? SteadyTime::max() : SteadyTime::min();
  return SteadyTime(SteadyTime::duration(sum));
}

size_t PendingDeadlines() { return internal::DeadlineTimer::Instance().Size(); }

}  // namespace sc
