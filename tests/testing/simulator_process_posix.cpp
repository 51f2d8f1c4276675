/*
 * Spawns the simulator through SpawnPiped and keeps its pid and pipe ends in the members. Wait
 * passes them back to EndPiped for the exit status.
 */
#include <unistd.h>

#include "testing/piped_child.h"
#include "testing/simulator_process.h"

namespace sc::testing {

SimulatorProcess::SimulatorProcess(std::vector<std::string> args) {
  args.insert(args.begin(), SC_BINARY_DIR "/tools/modbus-sim");
  const PipedChild child = SpawnPiped(std::move(args));
  pid_ = child.pid;
  stdin_ = child.in;
  stdout_ = child.out;
}

std::string SimulatorProcess::Command(const std::string& line) {
  const std::string text = line + "\n";
  // A partial write counts as failure, so no answer is awaited for half a line.
  if (stdin_ < 0 || ::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  return Line();
}

// The members are cleared before the child is ended, so Started turns false and a later Command
// returns empty.
int SimulatorProcess::Wait() {
  PipedChild child{pid_, stdin_, stdout_};
  pid_ = -1;
  stdin_ = -1;
  stdout_ = nullptr;
  return EndPiped(child);
}

}  // namespace sc::testing
