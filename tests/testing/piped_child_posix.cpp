/*
 * Starts child processes tied to this one by pipes and collects their exit status. Both starters
 * leave the parent's pipe ends in the PipedChild, and EndPiped closes those before it waits.
 */
#include "testing/piped_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sc::testing {

PipedChild SpawnPiped(std::vector<std::string> args) {
  PipedChild child;
  int in[2], out[2];
  if (pipe(in) != 0) return child;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // If the child kept the write end of its own input, it would never see end of file there.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.in = in[1];
  child.out = fdopen(out[0], "r");
  return child;
}

PipedChild RerunSelf(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env,
                     const std::string& fdEnv) {
  PipedChild child;
  int fds[2];
  if (pipe(fds) != 0) return child;
  const std::string filterArg = "--gtest_filter=" + filter;
  child.pid = fork();
  if (child.pid == 0) {
    close(fds[0]);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // The write end keeps its number across exec, since pipe sets no close-on-exec flag.
    setenv(fdEnv.c_str(), std::to_string(fds[1]).c_str(), 1);
    execl("/proc/self/exe", "/proc/self/exe", filterArg.c_str(), nullptr);
    // Reached only when exec failed; _exit skips the exit handlers and unflushed buffers copied
    // from the parent.
    _exit(127);
  }
  close(fds[1]);
  if (child.pid < 0) {
    close(fds[0]);
    return child;
  }
  child.out = fdopen(fds[0], "r");
  return child;
}

int EndPiped(PipedChild& child) {
  // Both ends close before the wait, so a child waiting for input or for room in its output pipe
  // is not left blocked.
  if (child.in >= 0) close(child.in);
  child.in = -1;
  if (child.out) fclose(child.out);
  child.out = nullptr;
  if (child.pid <= 0) return -1;
  int status = 0;
  waitpid(child.pid, &status, 0);
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sc::testing
