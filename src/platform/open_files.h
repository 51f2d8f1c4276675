// How many descriptors (files and sockets) the process may hold open.
//
// On POSIX systems a process may open descriptors up to its soft limit
// (RLIMIT_NOFILE), which is often 1,024 and which the process may raise on
// its own up to its hard limit. A collector reading many controller
// endpoints outgrows the usual soft limit, so it raises it at start.
// Windows has no per-process limit of that size for sockets and files.
#pragma once

#include <cstdint>

namespace sc {

// Raises the soft limit of open descriptors to at least `wanted`, as far as
// the hard limit allows; a soft limit already at or above `wanted` is left
// as it is (it is never lowered). Gives the soft limit in force afterwards:
// below `wanted` when the hard limit is lower or the system refused. On
// Windows it changes nothing and gives `wanted`.
uint64_t RaiseOpenFileLimit(uint64_t wanted);

}  // namespace sc
