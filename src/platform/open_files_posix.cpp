// The soft RLIMIT_NOFILE limit behind open_files.h.
#include <sys/resource.h>

#include <algorithm>

#include "platform/open_files.h"

namespace sc {

uint64_t RaiseOpenFileLimit(uint64_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // RLIM_INFINITY is the largest value of rlim_t: an unlimited soft limit is
  // enough, and an unlimited hard limit lets the soft one reach `wanted`.
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
  if (raised.rlim_cur <= limit.rlim_cur || setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return raised.rlim_cur;
}

}  // namespace sc
