// The machine-wide update lock: at most one holder at a time among all the
// processes of the machine (an update helper, a recovery run), so that two
// runs never replace the installed executable or stop its service at once.
//
//  - Windows: the named mutex "Global\KorvalSiteCollectorUpdate", created
//    or opened with default security. A mutex belongs to the thread that
//    took it; a holder that ended without releasing it (its process died)
//    leaves it abandoned, and the next taker owns it.
//  - Elsewhere: an exclusive advisory lock (`flock`) on the file
//    "/var/lib/site-collector/update.lock", in the program's root-only
//    folder. Its folder is created (0700) when missing, the file (0600)
//    when missing, and the file is never removed. The system drops the lock
//    when its holder's process ends, however it ends.
//
// Waiting goes in steps of 100 ms: after each step in which another holder
// kept the lock, `UpdateLockOptions::busy` is called (when set), then the
// caller's context is checked; once it has ended the wait gives up with the
// context's error (`errCanceled` or `errDeadlineExceeded`). A free lock is
// taken at once, even under a context that has ended.
//
// Threads: the lock is held by the thread that took it, and only that
// thread may release it (on Windows the system knows no other way). A
// thread that holds the lock of a name cannot take it a second time.
// Different threads may hold `UpdateLock` objects of the same name only one
// after the other, as different processes do.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace sc {

// The name of the machine's update lock: the mutex name on Windows, the
// path of the lock file elsewhere.
std::string DefaultUpdateLockName();

struct UpdateLockOptions {
  // Tests use a name of their own.
  std::string name = DefaultUpdateLockName();
  // Called on the waiting thread after each step of 100 ms in which the
  // lock stayed with another holder.
  std::function<void()> busy;
};

// "update lock is already held by this thread"
extern const Error errUpdateLockHeldHere;
// "update lock can only be released by the thread that took it"
extern const Error errUpdateLockOtherThread;

// A held update lock. Move-only; destroying a held lock releases it (on its
// owning thread; see `Release`).
class UpdateLock {
 public:
  // Takes the lock, waiting as the header describes. Errors: the context's
  // error, `errUpdateLockHeldHere`, or the system's error of creating,
  // opening or waiting (the lock is not held after any of them).
  static Result<UpdateLock> Acquire(const Context& ctx, UpdateLockOptions options = {});

  UpdateLock(UpdateLock&& other) noexcept;
  UpdateLock& operator=(UpdateLock&& other) noexcept;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  // Releases the lock and closes it; the close error is returned (joined
  // with a release error). Called on another thread than the one that took
  // the lock, it fails with `errUpdateLockOtherThread` and the lock stays
  // held. Releasing a released lock does nothing.
  Status Release();
  bool held() const { return handle_ != kNone; }

 private:
  using Handle = intptr_t;  // the mutex HANDLE on Windows, the descriptor elsewhere
  static constexpr Handle kNone = -1;
  UpdateLock(std::string name, Handle handle);
  // Releases a held lock, ignoring errors (see the destructor).
  void Drop();

  // The system's half (update_lock_posix.cpp, update_lock_windows.cpp).
  // Opens the lock of `name` without taking it.
  static Result<Handle> Open(const std::string& name);
  // One step: true once the lock is taken; false after it stayed with
  // another holder for up to 100 ms (cut short when `ctx` ends).
  static Result<bool> TakeStep(Handle handle, const std::string& name, const Context& ctx);
  static Status GiveUp(Handle handle, const std::string& name);
  static Status Close(Handle handle, const std::string& name);

  std::string name_;
  Handle handle_ = kNone;
  std::thread::id owner_;
};

}  // namespace sc
