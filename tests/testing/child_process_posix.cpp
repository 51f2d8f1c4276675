/*
 * Forks a child with both outputs on pipes and reads them without blocking. `Wait` polls
 * `Running`, which reaps the child, and drains on every round so that a full pipe cannot stall it.
 * `status_` stays -2 until the end is recorded, which keeps later calls from reaping twice.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace sc::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the new program; the copies that dup2 makes on 1
  // and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ChildProcess::Drain(bool) {
  char buf[4096];
  for (int fd : {outFd_, errFd_}) {
    if (fd < 0) continue;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) (fd == outFd_ ? out_ : err_).append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || status_ != -2) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A child ended by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    Drain(false);
    return false;
  }
  return true;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    Drain(false);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      // Records the time-out, not the 137 of the kill.
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Drain(false);
  return status_;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess p(program, args);
  int st = p.Wait();
  return {st, p.Stdout(), p.Stderr()};
}

}  // namespace sc::testing
