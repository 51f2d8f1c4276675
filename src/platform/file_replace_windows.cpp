#include <windows.h>

#include <vector>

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

// Gives file `to` the access list (DACL) of file `from`, exactly as it
// stands, inherited entries included.
Status CopyAccessList(const std::string& from, const std::string& to) {
  DWORD needed = 0;
  GetFileSecurityW(win::Wide(from).c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return Fail(PathError("read access list of", from, GetLastError()));
  std::vector<unsigned char> descriptor(needed);
  if (!GetFileSecurityW(win::Wide(from).c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed))
    return Fail(PathError("read access list of", from, GetLastError()));
  if (!SetFileSecurityW(win::Wide(to).c_str(), DACL_SECURITY_INFORMATION, descriptor.data()))
    return Fail(PathError("set access list of", to, GetLastError()));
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
  const std::wstring t = win::Wide(target), r = win::Wide(replacement), b = win::Wide(backup);
  // Nothing changes unless both files are there.
  for (const auto* path : {&target, &replacement}) {
    if (GetFileAttributesW(win::Wide(*path).c_str()) == INVALID_FILE_ATTRIBUTES)
      return Fail(PathError("replace", *path, GetLastError()));
  }
  // The backup is first made a second name of the old file, then the new
  // file takes the target's name in one rename, so that the name never
  // stands empty. (The system's ReplaceFileW renames the old file away
  // and the new one in a moment apart.)
  if (!DeleteFileW(b.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return Fail(PathError("remove", backup, GetLastError()));
  if (!CreateHardLinkW(b.c_str(), t.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    if (code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) return Fail(PathError("link", backup, code));
    // A volume without hard links: the system's function makes the
    // backup. (Not folder.h's `ReplaceFile`, which its macro renames.)
    if (!::ReplaceFileW(t.c_str(), r.c_str(), b.c_str(), 0, nullptr, nullptr))
      return Fail(PathError("replace", target, GetLastError()));
  } else {
    // The new file gets the old one's access list, as ReplaceFileW gives
    // it: the installed executable stays readable by whom it was.
    SC_TRY(CopyAccessList(target, replacement));
    if (!MoveFileExW(r.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return Fail(PathError("replace", target, GetLastError()));
  }
  // The rename is written through; the files' own data is flushed here.
  SC_TRY(FlushFile(target));
  return FlushFile(backup);
}

}  // namespace sc
