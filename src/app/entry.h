// The program's entry routine and command dispatch.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace sc::app {

// Runs the program; gives the process exit status (0 or 1).
int Main(int argc, char** argv);

// Dispatches the command line (without the program name); text output goes
// to `out`.
Status run(const std::vector<std::string>& args, std::FILE* out);

}  // namespace sc::app
