// Build values fixed when the program is built; never read at run time.
#pragma once

namespace sc::app {

extern const char* const kVersion;    // release version, e.g. "v0.14.3"
extern const char* const kRevision;   // 40 lower-case hexadecimal digits
extern const char* const kBuildTime;  // RFC 3339, UTC, whole seconds

}  // namespace sc::app
