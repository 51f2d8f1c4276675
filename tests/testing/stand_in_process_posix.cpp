#include "testing/stand_in_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace sc::testing {

// A child process with its standard input and output on pipes; closing its
// input ends it.
StandInProcess::StandInProcess(std::string stateDir, std::vector<std::string> args) {
  if (stateDir.empty()) {
    ownDir_ = std::make_unique<TempDir>();
    stateDir = ownDir_->path();
  }
  stateDir_ = stateDir;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  args.insert(args.begin(), {SC_BINARY_DIR "/tools/central-stand-in", "--state-dir", stateDir, "--wait-stdin"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  stdout_ = fdopen(out[0], "r");
  char buf[1024];
  if (pid_ <= 0 || !stdout_ || !fgets(buf, sizeof buf, stdout_)) {
    ADD_FAILURE() << "central-stand-in did not start";
    return;
  }
  TakeReadyLine(buf);
}

int StandInProcess::Stop() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (stdout_) fclose(stdout_);
  stdout_ = nullptr;
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sc::testing
