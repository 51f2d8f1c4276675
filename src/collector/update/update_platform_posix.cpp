// The update's platform word, executable name and path rules outside
// Windows.
#include "collector/update/update_files.h"

namespace sc {

std::string_view UpdatePlatform() {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

std::string_view UpdateExecutableName() { return "site-collector"; }

UpdatePathStyle NativeUpdatePathStyle() { return UpdatePathStyle::kPosix; }

}  // namespace sc
