// Whether the test runs under Wine, whose WinHTTP differs from Windows in a
// few observable ways; tests name each difference where they allow for it.
#pragma once

#include <string>

namespace sc::testing {

bool UnderWine();

// Paths across Wine's two sides: the host's path of a drive path, and the
// drive path of a host path (empty when there is none, or outside Wine).
// Elsewhere the path comes back unchanged.
std::string UnixPath(const std::string& path);
std::string DosPath(const std::string& path);

}  // namespace sc::testing
