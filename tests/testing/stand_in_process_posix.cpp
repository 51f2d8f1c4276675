#include "testing/stand_in_process.h"

#include <gtest/gtest.h>

#include "testing/piped_child.h"

namespace sc::testing {

// Closing the stand-in's input ends it.
StandInProcess::StandInProcess(std::string stateDir, std::vector<std::string> args) {
  if (stateDir.empty()) {
    ownDir_ = std::make_unique<TempDir>();
    stateDir = ownDir_->path();
  }
  stateDir_ = stateDir;
  args.insert(args.begin(), {SC_BINARY_DIR "/tools/central-stand-in", "--state-dir", stateDir, "--wait-stdin"});
  const PipedChild child = SpawnPiped(std::move(args));
  pid_ = child.pid;
  stdin_ = child.in;
  stdout_ = child.out;
  char buf[1024];
  if (pid_ <= 0 || !stdout_ || !fgets(buf, sizeof buf, stdout_)) {
    ADD_FAILURE() << "central-stand-in did not start";
    return;
  }
  TakeReadyLine(buf);
}

int StandInProcess::Stop() {
  PipedChild child{pid_, stdin_, stdout_};
  // Clearing pid_ tells the destructor that nothing is left to stop.
  pid_ = -1;
  stdin_ = -1;
  stdout_ = nullptr;
  return EndPiped(child);
}

}  // namespace sc::testing
