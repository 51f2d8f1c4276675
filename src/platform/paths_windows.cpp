/*
 * Joins paths with a backslash and asks Windows for the running executable's path, in a buffer
 * grown until it fits.
 */
#include "platform/paths.h"

namespace sc {

char PathSeparator() { return '\\'; }

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '\\' || a.back() == '/') return a + b;
  return a + '\\' + b;
}

}  // namespace sc

#include <windows.h>

#include "platform/system_error.h"
#include "platform/windows/wide_text.h"

namespace sc {

Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Fail(SystemError("executable path", LastSystemError()));
    if (n < path.size()) {
      path.resize(n);
      return win::Utf8(path);
    }
    // Doubling from 260 gives 520, 1,040 and so on; the eighth attempt, with 33,280 characters, is
    // the last.
    if (path.size() >= 32768) return Fail("executable path: longer than 32,767 characters");
    path.resize(path.size() * 2);
  }
}

}  // namespace sc
