// The update's platform word, executable name and path rules on Windows.
#include "collector/update/update_files.h"

namespace sc {

std::string_view UpdatePlatform() { return "windows-amd64"; }

std::string_view UpdateExecutableName() { return "site-collector.exe"; }

UpdatePathStyle NativeUpdatePathStyle() { return UpdatePathStyle::kWindows; }

}  // namespace sc
