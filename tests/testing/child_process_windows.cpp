// Child processes on Windows: CreateProcessW with the standard output and
// standard error on pipes, each drained by a thread of its own so that a
// child never blocks on a full pipe.
#include <windows.h>

#include <mutex>
#include <thread>

#include "platform/command_line.h"
#include "platform/windows/wide_text.h"
#include "testing/child_process.h"

namespace sc::testing {

namespace {

// Shared by the `ChildProcess` and its two drain threads. `mu` guards only the two texts;
// `process` stays open until the destructor closes it.
struct Drains {
  std::mutex mu;
  std::string out, err;
  std::thread outThread, errThread;
  HANDLE process = nullptr;
};

// The child's handle and drains, by pid (the header keeps POSIX members).
std::mutex gMu;
std::vector<std::pair<pid_t, std::shared_ptr<Drains>>> gChildren;

// Gives a counted copy, so the entry stays usable after the lock is released. A pid that was never
// registered, such as the -1 left by a failed start, gives null, and the methods then do nothing
// or report failure.
std::shared_ptr<Drains> Find(pid_t pid) {
  std::lock_guard lock(gMu);
  for (auto& [p, d] : gChildren)
    if (p == pid) return d;
  return nullptr;
}

// Thread body that owns `pipe`. The blocking read fails once the last write end is closed, which
// ends the loop.
void DrainPipe(HANDLE pipe, std::shared_ptr<Drains> d, bool out) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard lock(d->mu);
    (out ? d->out : d->err).append(buf, n);
  }
  CloseHandle(pipe);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return;
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) return;
  // Both ends of each pipe were created inheritable; the child must get only the write ends.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  auto line = JoinWindowsCommandLine(program, args);
  if (!line) return;
  // CreateProcessW may write into the command line, so it needs a mutable buffer.
  std::wstring commandLine = win::Wide(*line);
  const std::wstring path = win::Wide(program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The child has its own copies. If these stayed open, the drains would never see the end of the
  // pipe and the joins in `Wait` would hang.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    return;
  }
  CloseHandle(pi.hThread);
  auto d = std::make_shared<Drains>();
  d->process = pi.hProcess;
  d->outThread = std::thread(DrainPipe, outRead, d, true);
  d->errThread = std::thread(DrainPipe, errRead, d, false);
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  std::lock_guard lock(gMu);
  gChildren.emplace_back(pid_, d);
}

ChildProcess::~ChildProcess() {
  auto d = Find(pid_);
  if (!d) return;
  // 137 is 128 + 9, the value the POSIX side reports for SIGKILL.
  if (Running()) TerminateProcess(d->process, 137);
  Wait();
  if (d->outThread.joinable()) d->outThread.join();
  if (d->errThread.joinable()) d->errThread.join();
  CloseHandle(d->process);
  std::lock_guard lock(gMu);
  std::erase_if(gChildren, [&](const auto& e) { return e.first == pid_; });
}

void ChildProcess::Drain(bool) {
  auto d = Find(pid_);
  if (!d) return;
  std::lock_guard lock(d->mu);
  // Replaces the text with all that was drained so far, so repeated calls do not duplicate output.
  out_ = d->out;
  err_ = d->err;
}

void ChildProcess::Signal(int sig) {
  // Ends the process whatever the signal: 15 gives exit code 143.
  if (auto d = Find(pid_)) TerminateProcess(d->process, static_cast<UINT>(128 + sig));
}

bool ChildProcess::Running() {
  auto d = Find(pid_);
  if (!d || status_ != -2) return false;
  if (WaitForSingleObject(d->process, 0) != WAIT_OBJECT_0) return true;
  DWORD code = 0;
  GetExitCodeProcess(d->process, &code);
  status_ = static_cast<int>(code);
  return false;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto d = Find(pid_);
  if (!d) return -1;
  if (status_ == -2) {
    if (WaitForSingleObject(d->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      TerminateProcess(d->process, 137);
      // TerminateProcess only starts the termination, so wait for the real end before going on.
      WaitForSingleObject(d->process, INFINITE);
      status_ = -1;
    } else {
      DWORD code = 0;
      GetExitCodeProcess(d->process, &code);
      status_ = static_cast<int>(code);
    }
  }
  // The drains end with the child's last writer.
  if (d->outThread.joinable()) d->outThread.join();
  if (d->errThread.joinable()) d->errThread.join();
  // Only after both joins are the texts complete.
  Drain(false);
  return status_;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess p(program, args);
  int st = p.Wait();
  return {st, p.Stdout(), p.Stderr()};
}

}  // namespace sc::testing
