// Windows has no small per-process limit of sockets and file handles; see
// open_files.h.
#include "platform/open_files.h"

namespace sc {

uint64_t RaiseOpenFileLimit(uint64_t wanted) { return wanted; }

}  // namespace sc
