// This test program run again as a child process, on every system, for
// tests that need a second process (a machine-wide lock, a holder that dies).
//
// The child runs only the tests matching a filter, with variables added to
// its environment; a child test recognises its role by those variables and
// skips itself without them. Parent and child talk in lines: the child's
// reports (`ReportToParent`) travel on its standard output, marked so that
// the test framework's own output around them is told apart and kept for
// failure messages; the parent's lines arrive on the child's standard input
// (`LineFromParent`). The child's standard error joins its output.
//
// Every wait of the parent is bounded; when the object goes away the
// child's input is closed, and a child that has not ended within the bound
// is killed.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/wait.h"

namespace sc::testing {

class SelfChild {
 public:
  SelfChild(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env);
  ~SelfChild();
  SelfChild(const SelfChild&) = delete;
  SelfChild& operator=(const SelfChild&) = delete;

  bool started() const { return process_ != nullptr; }
  // The child's next report; nullopt when its output ended first or
  // `bound` passed (see `Output` for what it wrote).
  std::optional<std::string> NextReport(Duration bound = kWaitBound);
  // Sends one line to the child's standard input.
  bool Send(std::string_view line);
  // Closes the child's input and gives its exit status once it ended; -1
  // when it had to be killed after `bound`.
  int Wait(Duration bound = kWaitBound);
  // Everything the child wrote apart from its reports.
  std::string Output() const;

 private:
  // The system's half (self_child_posix.cpp, self_child_windows.cpp).
  struct Process;
  struct ProcessEnd {
    // Closes what is left open and kills a child that is still running.
    void operator()(Process* process) const;
  };
  // nullptr when the child could not be started (the reason is printed).
  static Process* Spawn(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env);
  // Blocks until the child wrote something: the number of bytes read, 0 at
  // the end of its output.
  static size_t ReadSome(Process& process, char* buffer, size_t size);
  static bool WriteAll(Process& process, std::string_view data);
  static void CloseInput(Process& process);
  // The exit status once the child ended within `bound`.
  static std::optional<int> WaitExit(Process& process, Duration bound);
  static void Kill(Process& process);

  void ReadOutput();

  std::unique_ptr<Process, ProcessEnd> process_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> reports_;  // guarded by mu_
  std::string output_;               // guarded by mu_
  bool ended_ = false;               // guarded by mu_: the child's output ended
  std::optional<int> status_;
};

// In the child: sends `line` (no line breaks) to the parent.
void ReportToParent(std::string_view line);
// In the child: the parent's next line; nullopt once the parent closed the
// child's input.
std::optional<std::string> LineFromParent();

}  // namespace sc::testing
