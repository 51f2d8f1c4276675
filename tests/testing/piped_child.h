// A child process with its standard input and output on pipes (POSIX).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace sc::testing {

struct PipedChild {
  pid_t pid = -1;  // -1 when it did not start
  int in = -1;     // the child's standard input
  std::FILE* out = nullptr;  // the child's standard output
};

// Starts `argv[0]` with `argv`; its standard error stays this process's.
PipedChild SpawnPiped(std::vector<std::string> argv);

// Closes the child's input and output, waits for it to end and gives its
// exit status (-1 when it did not start or was ended by a signal).
int EndPiped(PipedChild& child);

// This test program run again as a child process that runs only the tests
// matching `filter`, with `env` added to its environment and the number of
// a pipe's write end in the variable `fdEnv`, on which the child reports;
// its standard output goes to /dev/null. `out` is the pipe's read end and
// `in` stays closed. The caller kills or waits for `pid` and closes `out`.
PipedChild RerunSelf(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env,
                     const std::string& fdEnv);

}  // namespace sc::testing
