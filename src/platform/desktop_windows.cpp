#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/desktop.h"
#include "platform/system_error.h"
#include "platform/windows/wide_text.h"

namespace sc {

namespace {

// Strict conversion: false for text that is not valid UTF-8.
bool StrictWide(const std::string& utf8, std::wstring& out) {
  if (utf8.empty()) {
    out.clear();
    return true;
  }
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), L'\0');
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n) == n;
}

Status Open(const std::string& target) {
  const std::wstring wide = win::Wide(target);
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are the shell's error codes, most of them the system's.
  if (result <= 32) return Fail(SystemError("", static_cast<int>(result)));
  return Ok();
}

DWORD Which(StdStream s) { return s == StdStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE; }

bool Usable(StdStream s) {
  HANDLE h = GetStdHandle(Which(s));
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool Attach() { return AttachConsole(ATTACH_PARENT_PROCESS) != 0; }

bool Reopen(StdStream s) {
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  SetStdHandle(Which(s), h);
  // The C runtime's stream writes through its own descriptor: point it at
  // the console too.
  std::FILE* f = s == StdStream::kOutput ? stdout : stderr;
  if (!std::freopen("CONOUT$", "w", f)) return true;  // the system's handle is set at least
  std::setvbuf(f, nullptr, s == StdStream::kOutput ? _IOLBF : _IONBF, 0);
  return true;
}

void ErrorBox(const std::string& caption, const std::string& text) {
  std::wstring wideCaption, wideText;
  if (!StrictWide(caption, wideCaption) || !StrictWide(text, wideText)) return;
  MessageBoxW(nullptr, wideText.c_str(), wideCaption.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace

const Desktop& SystemDesktop() {
  static const Desktop desktop{Open, Usable, Attach, Reopen, ErrorBox};
  return desktop;
}

}  // namespace sc
