/*
 * Starts this program again with CreateProcessW, its standard handles tied to two pipes, and keeps
 * the process handle and the parent's pipe ends for reading, writing, waiting and killing. Which
 * handles the child inherits and which the parent closes decides whether either side ever sees the
 * end of a pipe. The environment is passed as one block of text built from the parent's own.
 */
#include <windows.h>

#include <cstdio>

#include "platform/windows/wide_text.h"
#include "testing/self_child.h"

namespace sc::testing {

struct SelfChild::Process {
  HANDLE process = nullptr;
  HANDLE in = nullptr;   // the child's standard input
  HANDLE out = nullptr;  // its standard output and error
  bool ended = false;
};

void SelfChild::ProcessEnd::operator()(Process* p) const {
  // TerminateProcess returns before the process is gone, so the wait follows it. A child already
  // seen to end needs neither.
  if (!p->ended) {
    TerminateProcess(p->process, 1);
    WaitForSingleObject(p->process, INFINITE);
  }
  if (p->in) CloseHandle(p->in);
  if (p->out) CloseHandle(p->out);
  CloseHandle(p->process);
  delete p;
}

namespace {

// The parent's environment with `env` added (or put in place of a variable
// of the same name), as the block CreateProcessW takes.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& env) {
  // Each entry ends with a null and one more null closes the block: A=1 and B=2 become
  // "A=1\0B=2\0\0".
  std::wstring block;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* e = current; e && *e; e += wcslen(e) + 1) {
    const std::wstring entry(e);
    bool replaced = false;
    for (const auto& [name, value] : env) {
      const std::wstring prefix = win::Wide(name) + L"=";
      // Variable names ignore case on Windows, so a new "PATH" replaces the parent's "Path". The
      // "=" in the prefix keeps longer names such as "PATHEXT" out of the match.
      replaced |= _wcsnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0;
    }
    if (!replaced) block += entry + L'\0';
  }
  if (current) FreeEnvironmentStringsW(current);
  for (const auto& [name, value] : env) block += win::Wide(name + "=" + value) + L'\0';
  block += L'\0';
  return block;
}

}  // namespace

SelfChild::Process* SelfChild::Spawn(const std::string& filter,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  wchar_t exe[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  // A length equal to the buffer size means that the path was cut off.
  if (length == 0 || length >= std::size(exe)) return nullptr;
  // Only the child's ends of the two pipes are inherited.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    CloseHandle(inRead);
    CloseHandle(inWrite);
    return nullptr;
  }
  // CreatePipe made both ends inheritable. If the child also held the writing end of its own
  // input, closing the parent's handle would not end that input.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = outWrite;
  // The path is quoted because it may hold spaces. CreateProcessW may write into the command line,
  // so it is handed a buffer of its own.
  std::wstring commandLine = L"\"" + std::wstring(exe) + L"\" --gtest_filter=" + win::Wide(filter);
  std::wstring environment = EnvironmentBlock(env);
  PROCESS_INFORMATION info{};
  const BOOL created = CreateProcessW(exe, commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr,
                                      &startup, &info);
  // Read before the CloseHandle calls, which could replace the error code.
  const DWORD err = GetLastError();
  // The child has its own copies by now. An outWrite left open in the parent would keep ReadFile
  // waiting after the child's end.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  if (!created) {
    std::fprintf(stderr, "CreateProcessW of this test program: Windows error %lu\n", err);
    CloseHandle(inWrite);
    CloseHandle(outRead);
    return nullptr;
  }
  CloseHandle(info.hThread);
  return new Process{info.hProcess, inWrite, outRead};
}

size_t SelfChild::ReadSome(Process& p, char* buffer, size_t size) {
  DWORD n = 0;
  // A broken pipe is the end of the output.
  if (!ReadFile(p.out, buffer, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return n;
}

bool SelfChild::WriteAll(Process& p, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!p.in || !WriteFile(p.in, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) || n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

void SelfChild::CloseInput(Process& p) {
  if (p.in) CloseHandle(p.in);
  // With null here WriteAll refuses further lines, and ProcessEnd does not close the handle twice.
  p.in = nullptr;
}

std::optional<int> SelfChild::WaitExit(Process& p, Duration bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  if (WaitForSingleObject(p.process, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
  p.ended = true;
  DWORD code = 0;
  if (!GetExitCodeProcess(p.process, &code)) return std::nullopt;
  // Codes above the range of int turn negative: an access violation, 0xC0000005, gives
  // -1073741819.
  return static_cast<int>(code);
}

void SelfChild::Kill(Process& p) {
  // Only starts the end; `ended` stays false until a WaitExit has seen it, so Wait calls that
  // next.
  if (!p.ended) TerminateProcess(p.process, 1);
}

}  // namespace sc::testing
