/*
 * Without Wine's two sides, both path conversions are the identity.
 */
#include "testing/wine.h"

namespace sc::testing {

bool UnderWine() { return false; }

std::string UnixPath(const std::string& path) { return path; }
std::string DosPath(const std::string& path) { return path; }

}  // namespace sc::testing
