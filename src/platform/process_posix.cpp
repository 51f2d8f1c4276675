/*
 * Starts a program through two forks and watches processes by probing their ids with signal 0. The
 * middle child opens a new session, forks the program and exits at once, so the starter can reap
 * it without waiting for the program. A pipe carries the outcome back: an errno when a fork or
 * execve failed, end of file when the program runs. Watching holds no system resource, so a
 * watched process is just its id.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "platform/system_error.h"

extern char** environ;

namespace sc {

Status StartDetachedProcess(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children use is prepared before the fork: after it only
  // async-signal-safe calls are made (the caller may have other threads).
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into `words`, which must not change from here until execve.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The grandchild writes the errno of a failed execve here; a successful
  // execve closes it (O_CLOEXEC), so the starter reads nothing.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Fail(SystemError("start " + program, errno));
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return Fail(SystemError("start " + program, err));
  }
  if (child == 0) {
    close(report[0]);
    setsid();
    const pid_t grandchild = fork();
    if (grandchild < 0) {
      const int err = errno;
      (void)!write(report[1], &err, sizeof err);
      _exit(1);
    }
    if (grandchild == 0) {
      execve(argv[0], argv.data(), environ);
      const int err = errno;
      (void)!write(report[1], &err, sizeof err);
      _exit(127);
    }
    _exit(0);
  }
  // The starter's own write end has to go first; while it is open, the read below would never see
  // end of file.
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole int is the errno of the failed step; zero bytes mean that execve closed the last write
  // end.
  if (n == static_cast<ssize_t>(sizeof err)) return Fail(SystemError("start " + program, err));
  if (n < 0) return Fail(SystemError("start " + program, errno));
  return Ok();
}

Result<WatchedProcess> WatchedProcess::Open(uint32_t pid) {
  // For kill, pid 0 means the caller's own process group, so it is refused here. EPERM still
  // counts as found, because the process exists.
  if (pid == 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
    return Fail(SystemError("open process " + std::to_string(pid), ESRCH));
  return WatchedProcess(pid, -1);
}

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, -1)) {}

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, 0);
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}

WatchedProcess::~WatchedProcess() = default;

Result<bool> WatchedProcess::Ended() {
  if (kill(static_cast<pid_t>(pid_), 0) == 0) return false;
  if (errno == ESRCH) return true;
  if (errno == EPERM) return false;  // alive, owned by another user
  return Fail(SystemError("watch process " + std::to_string(pid_), errno));
}

}  // namespace sc
