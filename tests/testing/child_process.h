// Runs a program as a child process for tests, with its standard output
// and standard error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sc::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; output is collected in the background.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int sig);
  // Waits for the exit; gives the exit status, or -1 on time-out (the child
  // is then killed), or 128+N when killed by signal N.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  // Reads what the child has written so far into Stdout() and Stderr().
  void Collect() { Drain(false); }
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  void Drain(bool block);
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  int status_ = -2;
};

// Runs to completion and gives {status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out, err;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace sc::testing
