// The permission bits of a file or folder where the system keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sc::testing {

// The POSIX mode bits (e.g. 0600) of `path`; nullopt on systems without
// them (Windows, where access lists take their place). A path that cannot
// be examined fails the calling test.
std::optional<uint32_t> PermissionBits(const std::string& path);

}  // namespace sc::testing
