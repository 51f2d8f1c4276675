// Descriptors of a process, for tests of what code keeps open (POSIX
// systems only; the tests that use it are *_posix_test.cpp files).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace sc::testing {

// The number of descriptors open in process `pid` now (from /proc), not
// counting the one that lists them; -1 when they cannot be listed.
int OpenDescriptors(pid_t pid);
// The same for this process.
int OpenDescriptors();

// The soft limit under which this process can open exactly `free` more
// descriptors now (a new descriptor takes the lowest unused number, which
// must lie below the limit; numbers left unused below the highest open one
// count as free).
uint64_t LimitLeavingFree(int free);

// The soft limit of open descriptors of process `pid` (from
// /proc/PID/limits); -1 when it cannot be read.
int64_t SoftDescriptorLimit(pid_t pid);

// Sets this process's soft limit of open descriptors for as long as it
// lives, and restores the previous limits afterwards. Children started
// meanwhile inherit the limit.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(uint64_t soft);
  ~ScopedDescriptorLimit();
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

  // False when the limit could not be set (the hard limit is lower).
  bool Set() const { return set_; }

 private:
  uint64_t soft_ = 0, hard_ = 0;
  bool set_ = false;
};

}  // namespace sc::testing
