/*
 * Starts a hidden program with CreateProcessW and watches processes through a handle opened for
 * waiting. The start keeps neither of the two handles it receives. A watched process owns its
 * handle, with -1 for none: a move hands it over, and the destructor closes it.
 */
#include "platform/process.h"

#include <windows.h>

#include <utility>

#include "platform/command_line.h"
#include "platform/system_error.h"
#include "platform/windows/wide_text.h"

namespace sc {

Status StartDetachedProcess(const std::string& program, const std::vector<std::string>& args) {
  SC_ASSIGN_OR_RETURN(std::string line, JoinWindowsCommandLine(program, args));
  // CreateProcessW may write into the command line, so it gets a mutable buffer; the program is
  // also passed by itself, so that it isn't parsed out of that line.
  std::wstring wline = win::Wide(line);
  const std::wstring wprogram = win::Wide(program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  constexpr DWORD kFlags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;  // 0x08000200
  if (!CreateProcessW(wprogram.c_str(), wline.data(), nullptr, nullptr, FALSE, kFlags, nullptr, nullptr, &si, &pi))
    return Fail(SystemError("start " + program, LastSystemError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Ok();
}

Result<WatchedProcess> WatchedProcess::Open(uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return Fail(SystemError("open process " + std::to_string(pid), LastSystemError()));
  return WatchedProcess(pid, reinterpret_cast<intptr_t>(h));
}

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, -1)) {}

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  // Moving an object onto itself would otherwise close the handle and then keep it.
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    pid_ = std::exchange(other.pid_, 0);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

WatchedProcess::~WatchedProcess() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<bool> WatchedProcess::Ended() {
  // A process handle is signalled once the process ends; a timeout of 0 only tests it.
  const DWORD r = WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0);
  if (r == WAIT_OBJECT_0) return true;
  if (r == WAIT_TIMEOUT) return false;
  return Fail(SystemError("watch process " + std::to_string(pid_), LastSystemError()));
}

}  // namespace sc
