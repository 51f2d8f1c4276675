#include <windows.h>

#include "testing/wine.h"

namespace sc::testing {

// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Wine's own conversions give memory of the process heap.
std::string UnixPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  auto convert = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return {};
  std::wstring wide(path.begin(), path.end());
  char* unix = convert(wide.c_str());
  if (!unix) return {};
  std::string out(unix);
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

std::string DosPath(const std::string& path) {
  using ToDos = WCHAR*(CDECL*)(LPCSTR);
  auto convert = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (!convert) return {};
  WCHAR* dos = convert(path.c_str());
  if (!dos) return {};
  std::string out;
  for (const WCHAR* c = dos; *c; ++c) out.push_back(static_cast<char>(*c));  // ASCII paths of the test tree
  HeapFree(GetProcessHeap(), 0, dos);
  return out;
}


}  // namespace sc::testing
