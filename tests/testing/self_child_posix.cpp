/*
 * Starts this program again with posix_spawn on two pipes, one for the child's input and one for
 * its output and error together, then reads, writes, waits and kills through the descriptors and
 * the pid. The reader thread uses only the output descriptor and the owner of the object the other
 * fields, so nothing here locks. Once waitpid has collected the child, its pid may be given to
 * another process, and the reaped flag stops further use of it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "testing/self_child.h"

extern char** environ;

namespace sc::testing {

struct SelfChild::Process {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // its standard output and error
  bool reaped = false;
};

void SelfChild::ProcessEnd::operator()(Process* p) const {
  if (!p->reaped) {
    ::kill(p->pid, SIGKILL);
    ::waitpid(p->pid, nullptr, 0);
  }
  if (p->in >= 0) ::close(p->in);
  if (p->out >= 0) ::close(p->out);
  delete p;
}

SelfChild::Process* SelfChild::Spawn(const std::string& filter,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // The "=" is part of the match: setting TZ drops "TZ=UTC" but keeps "TZDIR=/x".
    for (const auto& [name, value] : env) replaced |= entry.starts_with(name + "=");
    if (!replaced) vars.emplace_back(entry);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of `vars`, which must not change until the spawn is done.
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filterArg = "--gtest_filter=" + filter;
  char* argv[] = {program.data(), filterArg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates do not carry the close-on-exec flag set by pipe2, so the child keeps 0, 1 and 2
  // while the original pipe ends close in it.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  // The child's ends are closed in the parent whatever the result: while it held the writing end
  // of the output, the reader would never see the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    std::fprintf(stderr, "posix_spawn of this test program: %s\n", std::strerror(rc));
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  return new Process{pid, in[1], out[0]};
}

size_t SelfChild::ReadSome(Process& p, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(p.out, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool SelfChild::WriteAll(Process& p, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(p.in, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take only part: after 4 of 10 bytes the loop goes on with the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SelfChild::CloseInput(Process& p) {
  if (p.in >= 0) ::close(p.in);
  p.in = -1;
}

// waitpid has no time limit of its own: the child is asked until it has
// ended or the bound has passed.
std::optional<int> SelfChild::WaitExit(Process& p, Duration bound) {
  if (p.reaped) return std::nullopt;
  int status = 0;
  const bool ended = WaitUntil(
      [&] { return ::waitpid(p.pid, &status, WNOHANG) == p.pid; }, "the child process to end", bound);
  // A child not yet collected keeps its pid reserved, so a following Kill reaches the right
  // process.
  if (!ended) return std::nullopt;
  p.reaped = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal is told as a shell tells it: SIGKILL, 9, gives 137.
  return 128 + WTERMSIG(status);
}

void SelfChild::Kill(Process& p) {
  if (!p.reaped) ::kill(p.pid, SIGKILL);
}

}  // namespace sc::testing
