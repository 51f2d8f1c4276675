#include "testing/file_size_limit.h"

namespace sc::testing {

// Windows limits no process's file sizes.
FileSizeLimit::FileSizeLimit(uint64_t) {}

void FileSizeLimit::Lift() {}

}  // namespace sc::testing
