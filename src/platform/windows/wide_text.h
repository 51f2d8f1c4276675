// UTF-8 and the UTF-16 text of the Windows API, both ways.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace sc::win {

inline std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // With no output buffer the call only returns the number of UTF-16 units needed; the explicit
  // length means no terminator is counted. The two bytes of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

inline std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // Sizing pass again, now counting bytes: one unit "é" gives n = 2. A failed call returns 0 and
  // leaves the result empty.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace sc::win
