// The modbus-sim executable as a child process, with its standard input and
// output on pipes. Closing its input ends it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sc::testing {

class SimulatorProcess {
 public:
  // Starts modbus-sim from the build tree (the tools folder beside the
  // tests folder) with `args`.
  explicit SimulatorProcess(std::vector<std::string> args);
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of output without its newline; empty at the end.
  std::string Line();
  // The ports of the controllers it serves, read up to its "ready" line;
  // empty when it did not get ready.
  std::vector<int> Ports();
  // Sends one command line (see tools/modbus-sim/config.h, e.g.
  // `fault 0 {"kind":"wrong_crc"}`) and gives the simulator's answer line
  // ("ok" once the command has taken effect).
  std::string Command(const std::string& line);
  // Closes the simulator's input and gives its exit status.
  int Wait();

 private:
  pid_t pid_ = -1;
  intptr_t process_ = -1;  // the process handle (Windows only)
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

}  // namespace sc::testing
