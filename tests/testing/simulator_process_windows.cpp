/*
 * Starts the simulator with CreateProcessW on two anonymous pipes and wraps the parent's ends as C
 * runtime descriptors, so that commands and answers go through ordinary file calls. The arguments
 * pass through Wide and Quote into one command line, because Windows hands a process a single
 * string. Wait closes the pipes first and then waits on the process handle.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "testing/simulator_process.h"

namespace sc::testing {

namespace {

// The tools folder of the build tree, beside the folder of this executable.
std::wstring SimulatorPath() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  // Each pass cuts the last path component: C:\b\tests\t.exe becomes C:\b\tests, then C:\b, to
  // which the tools path is added.
  for (int up = 0; up < 2; ++up) path.erase(path.find_last_of(L"\\/"));
  return path + L"\\tools\\modbus-sim.exe";
}

std::wstring Wide(const std::string& s) {
  // The first call only measures. With an explicit length no terminating null is counted, so the
  // string has exactly the converted size.
  std::wstring out(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()));
  return out;
}

// One argument quoted the way CommandLineToArgvW and the C runtime read it
// back: backslashes are literal except before a quote.
std::wstring Quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the backslashes are doubled and one more escapes the quote: one backslash and
    // a quote become three and a quote. Before other characters they stay as they are.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes stand before the closing quote, so they are doubled to keep it from being
  // escaped.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

SimulatorProcess::SimulatorProcess(std::vector<std::string> args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return;
  // The child must not inherit the parent's ends: its own copy of inWrite would keep its input
  // from ever reaching the end.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

  const std::wstring program = SimulatorPath();
  std::wstring commandLine = Quote(program);
  for (const auto& a : args) commandLine += L" " + Quote(Wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    pid_ = static_cast<pid_t>(pi.dwProcessId);
    process_ = reinterpret_cast<intptr_t>(pi.hProcess);
  }
  // The parent drops its copies of the child's ends, otherwise reading the output would not end
  // when the child exits.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  stdin_ = _open_osfhandle(reinterpret_cast<intptr_t>(inWrite), _O_WRONLY | _O_BINARY);
  stdout_ = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(outRead), _O_RDONLY | _O_TEXT), "r");
}

std::string SimulatorProcess::Command(const std::string& line) {
  const std::string text = line + "\n";
  if (stdin_ < 0 || _write(stdin_, text.data(), static_cast<unsigned>(text.size())) != static_cast<int>(text.size()))
    return {};
  return Line();
}

int SimulatorProcess::Wait() {
  if (stdin_ >= 0) _close(stdin_);
  stdin_ = -1;
  if (stdout_) fclose(stdout_);
  stdout_ = nullptr;
  if (process_ == -1) return -1;
  HANDLE process = reinterpret_cast<HANDLE>(process_);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  process_ = -1;
  pid_ = -1;
  return static_cast<int>(code);
}

}  // namespace sc::testing
