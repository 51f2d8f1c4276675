// Other processes: starting a program that outlives its starter, and
// watching a process by its id until it ends. The update machinery starts
// its helper this way and waits for the stopped service's process.
//
//  - Windows: `CreateProcessW` with the window hidden (SW_HIDE) and the
//    creation flags CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP
//    (0x08000200); its handles are closed at once, nobody waits for it.
//    A process is watched through `OpenProcess` with SYNCHRONIZE access.
//  - Elsewhere: the program runs in a session of its own (`setsid`) as the
//    grandchild of the caller, so that it is nobody's child to reap and
//    never lingers as a zombie; a failed `execve` is reported back to the
//    caller. A process is watched with `kill(pid, 0)`.
//
// Native handles never leave this layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace sc {

// Starts `program` (a full path) with `args` and returns once the system
// has started it (or refused to), without waiting for it. It inherits the
// caller's environment and account, and no console or window.
Status StartDetachedProcess(const std::string& program, const std::vector<std::string>& args);

// A process watched until it ends. Move-only; closes what it holds.
class WatchedProcess {
 public:
  // Opens process `pid` for watching; a process that does not exist (any
  // more) is the system's error.
  static Result<WatchedProcess> Open(uint32_t pid);
  WatchedProcess(WatchedProcess&& other) noexcept;
  WatchedProcess& operator=(WatchedProcess&& other) noexcept;
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;
  ~WatchedProcess();

  // Whether the process has ended, tested without waiting.
  Result<bool> Ended();

 private:
  WatchedProcess(uint32_t pid, intptr_t handle) : pid_(pid), handle_(handle) {}
  uint32_t pid_ = 0;
  intptr_t handle_ = -1;  // the process HANDLE on Windows; unused elsewhere
};

}  // namespace sc
