// A disk that fills up, for one process: while the object lives, a write
// that would make any file of this process longer than `bytes` fails (the
// process's file size limit, where the system has one; the signal such a
// write raises is ignored meanwhile). Processes started earlier keep
// writing as before.
#pragma once

#include <cstdint>

namespace sc::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit() { Lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // False where the system has no such limit (Windows): nothing changed.
  bool active() const { return active_; }
  // Puts the earlier limit back.
  void Lift();

 private:
  bool active_ = false;
  uint64_t saved_ = 0;
  void (*savedHandler_)(int) = nullptr;
};

}  // namespace sc::testing
