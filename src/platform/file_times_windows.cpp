/*
 * Reads and sets modification times through FILETIME. Both directions go through one pair of
 * conversions that shift between the 1601 and the Unix epoch and between 100 ns steps and seconds
 * with nanoseconds.
 */
#include "platform/file_times.h"

#include <windows.h>

#include "platform/folder.h"
#include "platform/system_error.h"
#include "platform/windows/wide_text.h"

namespace sc {

namespace {

// FILETIME counts 100 ns steps since 1601-01-01 UTC.
constexpr int64_t kEpochDifference = 116444736000000000LL;

// Division truncates toward zero, so a time before 1970 leaves a negative rest, which is borrowed
// from the seconds: -1 tick gives 0 and -1, then second -1 with 9999999 ticks, or 999999900 ns.
Time FromFileTime(const FILETIME& ft) {
  const int64_t ticks = static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
  const int64_t since = ticks - kEpochDifference;
  int64_t sec = since / 10000000;
  int64_t rest = since % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  return Time::FromUnix(sec, rest * 100);
}

// Nanoseconds below a full step are cut off: 250 ns becomes 2 ticks and reads back as 200 ns.
FILETIME ToFileTime(const Time& t) {
  const uint64_t ticks = static_cast<uint64_t>(t.UnixSeconds() * 10000000 + t.Nanosecond() / 100 + kEpochDifference);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

}  // namespace

Result<Time> LinkModificationTime(const std::string& path) {
  // GetFileAttributesExW describes a reparse point itself, not its target.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    const int err = LastSystemError();
    Error e = SystemError("stat " + path, err);
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Fail(Error::Wrap(e.text(), errNotExist));
    return Fail(e);
  }
  return FromFileTime(data.ftLastWriteTime);
}

Status SetModificationTime(const std::string& path, const Time& when) {
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder as well as a file.
  HANDLE h = CreateFileW(win::Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(SystemError("set time of " + path, LastSystemError()));
  const FILETIME ft = ToFileTime(when);
  // The null pointers leave the creation and access times unchanged.
  const BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  // The error is taken before CloseHandle, which may overwrite it.
  const int err = ok ? 0 : LastSystemError();
  CloseHandle(h);
  if (!ok) return Fail(SystemError("set time of " + path, err));
  return Ok();
}

}  // namespace sc
