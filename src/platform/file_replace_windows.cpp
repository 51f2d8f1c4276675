#include <windows.h>

#include <fmt/format.h>

#include "platform/file_replace.h"
#include "platform/file_system.h"
#include "platform/folder.h"
#include "platform/windows/wide_text.h"

namespace sc {

namespace {

Error PathError(std::string_view step, const std::string& path, DWORD code) {
  const std::string text = fmt::format("{} {}: Windows error {}", step, path, code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error::Wrap(text, errNotExist);
  return Error::New(text);
}

// Flushes the content and the directory entry of file `path` to the disk.
// Others may keep it open meanwhile.
Status FlushFile(const std::string& path) {
  HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, GetLastError()));
  const BOOL flushed = FlushFileBuffers(h);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!flushed) return Fail(PathError("flush", path, err));
  fs::NoteFlushed(path);
  return Ok();
}

}  // namespace

Status MoveWriteThrough(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(PathError("rename", from, GetLastError()));
  // Write-through: the system returned only once the move was on the disk.
  fs::NoteFlushed(to);
  return Ok();
}

Status ReplaceKeepingBackup(const std::string& target, const std::string& replacement, const std::string& backup) {
  // The system's function, not folder.h's `ReplaceFile` that its macro
  // renames.
  if (!::ReplaceFileW(win::Wide(target).c_str(), win::Wide(replacement).c_str(), win::Wide(backup).c_str(), 0,
                      nullptr, nullptr))
    return Fail(PathError("replace", target, GetLastError()));
  // The replacement has no write-through flag of its own.
  SC_TRY(FlushFile(target));
  return FlushFile(backup);
}

}  // namespace sc
