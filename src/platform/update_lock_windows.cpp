#include <windows.h>

#include <fmt/format.h>

#include "platform/system_error.h"
#include "platform/update_lock.h"
#include "platform/windows/wide_text.h"

namespace sc {

namespace {

constexpr DWORD kStepMilliseconds = 100;

HANDLE Native(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

std::string DefaultUpdateLockName() { return "Global\\KorvalSiteCollectorUpdate"; }

// Created unowned with default security; when the mutex exists already the
// answer is ERROR_ALREADY_EXISTS with a handle to it, which is no error.
Result<UpdateLock::Handle> UpdateLock::Open(const std::string& name) {
  HANDLE h = CreateMutexW(nullptr, FALSE, win::Wide(name).c_str());
  if (h == nullptr) return Fail(SystemError(fmt::format("CreateMutexW {}", name), LastSystemError()));
  return reinterpret_cast<Handle>(h);
}

// A mutex abandoned by a holder that ended without releasing it is owned
// by the waiter all the same: the holder's work is over.
Result<bool> UpdateLock::TakeStep(Handle handle, const std::string& name, const Context&) {
  switch (WaitForSingleObject(Native(handle), kStepMilliseconds)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: return true;
    case WAIT_TIMEOUT: return false;
    default: return Fail(SystemError(fmt::format("WaitForSingleObject {}", name), LastSystemError()));
  }
}

Status UpdateLock::GiveUp(Handle handle, const std::string& name) {
  if (!ReleaseMutex(Native(handle))) return Fail(SystemError(fmt::format("ReleaseMutex {}", name), LastSystemError()));
  return Ok();
}

Status UpdateLock::Close(Handle handle, const std::string& name) {
  if (!CloseHandle(Native(handle))) return Fail(SystemError(fmt::format("CloseHandle {}", name), LastSystemError()));
  return Ok();
}

}  // namespace sc
