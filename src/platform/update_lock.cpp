// The update lock's wait and its thread rules, alike on every system; the
// system's half opens, takes and releases the lock itself.
#include "platform/update_lock.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace sc {

const Error errUpdateLockHeldHere = Error::New("update lock is already held by this thread");
const Error errUpdateLockOtherThread = Error::New("update lock can only be released by the thread that took it");

namespace {

// The update locks held in this process, by name and holding thread. (A
// list under a lock rather than a thread_local one: a thread_local object
// with a destructor is not safe at thread exit on every runtime.)
std::mutex heldMu;
std::vector<std::pair<std::thread::id, std::string>> held;  // guarded by heldMu

bool HeldHere(const std::string& name) {
  std::lock_guard lock(heldMu);
  return std::find(held.begin(), held.end(), std::pair(std::this_thread::get_id(), name)) != held.end();
}

void NoteHeld(std::thread::id owner, const std::string& name) {
  std::lock_guard lock(heldMu);
  held.emplace_back(owner, name);
}

void ForgetHeld(std::thread::id owner, const std::string& name) {
  std::lock_guard lock(heldMu);
  if (auto it = std::find(held.begin(), held.end(), std::pair(owner, name)); it != held.end()) held.erase(it);
}

}  // namespace

Result<UpdateLock> UpdateLock::Acquire(const Context& ctx, UpdateLockOptions options) {
  // On Windows the owning thread would take its own mutex again at once;
  // elsewhere it would wait for itself. Neither is a second holder.
  if (HeldHere(options.name)) return Fail(errUpdateLockHeldHere);
  SC_ASSIGN_OR_RETURN(const Handle handle, Open(options.name));
  for (;;) {
    auto taken = TakeStep(handle, options.name, ctx);
    if (!taken) {
      (void)Close(handle, options.name);
      return Fail(taken.error());
    }
    if (*taken) break;
    if (options.busy) options.busy();
    if (ctx.Done()) {
      (void)Close(handle, options.name);
      return Fail(ctx.Err());
    }
  }
  NoteHeld(std::this_thread::get_id(), options.name);
  return UpdateLock(std::move(options.name), handle);
}

UpdateLock::UpdateLock(std::string name, Handle handle)
    : name_(std::move(name)), handle_(handle), owner_(std::this_thread::get_id()) {}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, kNone)), owner_(other.owner_) {}

UpdateLock& UpdateLock::operator=(UpdateLock&& other) noexcept {
  if (this != &other) {
    Drop();
    name_ = std::move(other.name_);
    handle_ = std::exchange(other.handle_, kNone);
    owner_ = other.owner_;
  }
  return *this;
}

UpdateLock::~UpdateLock() { Drop(); }

void UpdateLock::Drop() {
  if (!held()) return;
  if (std::this_thread::get_id() == owner_) {
    (void)Release();
    return;
  }
  // Misuse: only the owning thread can release. Closing at least drops the
  // lock elsewhere; on Windows it stays with that thread until it ends.
  ForgetHeld(owner_, name_);
  (void)Close(std::exchange(handle_, kNone), name_);
}

Status UpdateLock::Release() {
  if (!held()) return Ok();
  if (std::this_thread::get_id() != owner_) return Fail(errUpdateLockOtherThread);
  const Handle handle = std::exchange(handle_, kNone);
  ForgetHeld(owner_, name_);
  const Status released = GiveUp(handle, name_);
  const Status closed = Close(handle, name_);
  return ToStatus(Error::Join({ErrorOf(closed), ErrorOf(released)}));
}

}  // namespace sc
