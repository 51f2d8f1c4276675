/*
 * Lowers the soft RLIMIT_FSIZE and ignores SIGXFSZ until Lift, so that an oversized write returns
 * an error instead of ending the process.
 */
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "testing/file_size_limit.h"

namespace sc::testing {

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
    ADD_FAILURE() << "getrlimit: " << errno;
    return;
  }
  saved_ = limit.rlim_cur;
  limit.rlim_cur = bytes;
  // Ignored before the limit drops, and put back in Lift only after the limit is restored, so that
  // no write meets the low limit with the signal's default action in place.
  savedHandler_ = signal(SIGXFSZ, SIG_IGN);
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    ADD_FAILURE() << "setrlimit: " << errno;
    signal(SIGXFSZ, savedHandler_);
    return;
  }
  active_ = true;
}

void FileSizeLimit::Lift() {
  if (!active_) return;
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = saved_;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0) << errno;
  signal(SIGXFSZ, savedHandler_);
  active_ = false;
}

}  // namespace sc::testing
