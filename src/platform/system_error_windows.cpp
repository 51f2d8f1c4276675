/*
 * Turns a Windows or Winsock code into an Error: a fixed table is tried first, then the system's
 * English text, then its text in another language, and last the bare number. The string overload
 * trims the result and adds the operation.
 */
#include <winsock2.h>
#include <windows.h>

#include <algorithm>

#include "platform/system_error.h"
#include "platform/windows/wide_text.h"

namespace sc {

namespace {

// The errors met most, in the words POSIX systems use for them.
const char* CommonText(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAHOST_NOT_FOUND: return "name or service not known";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such file or directory";
    case ERROR_ACCESS_DENIED: return "permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "file exists";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "no space left on device";
    default: return nullptr;
  }
}

}  // namespace

Error SystemError(std::string_view op, int code) {
  if (const char* common = CommonText(code)) return SystemError(op, std::string(common));
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its address in text, hence the cast below and the
  // LocalFree; inserts such as %1 stay literal because no arguments are passed.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // English messages may not be installed; language 0 lets the system search its own order of
  // languages.
  if (n == 0)
    n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // n excludes the terminating null. If both lookups fail, code 123456 reads "error 123456".
  std::string message = n ? win::Utf8(std::wstring_view(text, n)) : fmt::format("error {}", code);
  if (text) LocalFree(text);
  return SystemError(op, std::move(message));
}

int LastSystemError() { return static_cast<int>(GetLastError()); }

}  // namespace sc
