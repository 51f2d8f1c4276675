// Path helpers that follow the platform's conventions.
#pragma once

#include <string>

#include "base/error.h"

namespace sc {

// The platform's path separator ('\\' on Windows, '/' elsewhere).
char PathSeparator();
// a + separator + b (no separator doubled when a already ends in one).
std::string JoinPath(const std::string& a, const std::string& b);

// The full path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace sc
