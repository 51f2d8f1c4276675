/*
 * Lists, describes and reads folders and files through the wide Windows API, converting paths to
 * UTF-16 on the way in and names to UTF-8 on the way out. Reparse points are reported or refused,
 * not followed. `AbsolutePath` and `PathAncestors` share `Absolute`, so both see the same
 * normalised path.
 */
#include "platform/folder.h"

#include <windows.h>
// The system header maps ReplaceFile to its own A/W functions; ours is meant.
#undef ReplaceFile

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "platform/file_replace.h"
#include "platform/windows/wide_text.h"

namespace sc {

const Error errNotExist = Error::New("file does not exist");

namespace {

// Windows has one code for a missing file and another for a missing folder on the way to it; both
// become `errNotExist`.
Error SystemError(std::string_view step, const std::string& path, DWORD code) {
  const std::string text = fmt::format("{} {}: Windows error {}", step, path, code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error::Wrap(text, errNotExist);
  return Error::New(text);
}

// A reparse point (symbolic link, junction, mount point) is never followed.
EntryKind KindOf(DWORD attributes) {
  // Tested first because a junction or folder link carries the directory attribute as well and
  // would otherwise pass for a real folder.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::kOther;
  return EntryKind::kRegular;
}

}  // namespace

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = win::Wide(path) + L"\\*";
  // The basic info level leaves out the short 8.3 names, which are not used here.
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return Fail(SystemError("open folder", path, GetLastError()));
  std::vector<FolderEntry> entries;
  DWORD err = ERROR_SUCCESS;
  do {
    const std::wstring name = data.cFileName;
    // In this do-while loop `continue` still runs the `FindNextFileW` condition, so the search
    // moves on.
    if (name == L"." || name == L"..") continue;
    entries.push_back(FolderEntry{win::Utf8(name), KindOf(data.dwFileAttributes)});
  } while (FindNextFileW(find, &data));
  // Read before `FindClose`, which may change it. A complete listing ends with
  // ERROR_NO_MORE_FILES; another code means that the list is partial, and it is dropped.
  err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return Fail(SystemError("read folder", path, err));
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Result<PathInfo> LinkInfo(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::Wide(path).c_str(), GetFileExInfoStandard, &data))
    return Fail(SystemError("stat", path, GetLastError()));
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
  const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return PathInfo{KindOf(data.dwFileAttributes), size};
}

Result<std::string> ReadFileAtMost(const std::string& path, size_t limit) {
  // Opens a reparse point itself instead of its target, so that the attribute check below can see
  // and refuse it. Sharing only reads keeps others from writing or deleting the file meanwhile.
  HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(SystemError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return Fail(SystemError("stat", path, err));
  }
  // Checked on the open handle, so the object examined is the one that is read, even if the path
  // changes in between.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return Fail(SystemError("open", path, ERROR_CANT_ACCESS_FILE));
  }
  std::string out(limit, '\0');
  size_t got = 0;
  DWORD err = ERROR_SUCCESS;
  while (got < limit) {
    DWORD n = 0;
    // `ReadFile` takes a 32-bit count, so a larger `size_t` must not reach it uncut; each call
    // asks for at most 1 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(limit - got, 1u << 20));
    if (!ReadFile(h, out.data() + got, chunk, &n, nullptr)) {
      err = GetLastError();
      break;
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  if (err != ERROR_SUCCESS) return Fail(SystemError("read", path, err));
  out.resize(got);
  return out;
}

Status ReplaceFile(const std::string& from, const std::string& to) { return MoveWriteThrough(from, to); }

namespace {

// The absolute, name-resolved form; a trailing separator is dropped unless
// the path is a root ("C:\\").
std::filesystem::path Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(win::Wide(path)), ec).lexically_normal();
  // After a failure the result of `absolute` is of no use, so the path is only normalised and may
  // stay relative.
  if (ec) p = std::filesystem::path(win::Wide(path)).lexically_normal();
  // "C:\a\..\b\" is "C:\b\" by now, with an empty file name, and becomes "C:\b". "C:\" has no
  // relative part and keeps its separator.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

std::string AbsolutePath(const std::string& path) { return win::Utf8(Absolute(path).wstring()); }

std::vector<std::string> PathAncestors(const std::string& path) {
  const std::filesystem::path p = Absolute(path);
  std::vector<std::string> out;
  if (!p.has_relative_path()) return out;  // a root has no folder above it
  // "C:\a\b" gives "C:\a", then "C:\". The parent of a root is the root again, so without the
  // break the loop would not end.
  for (std::filesystem::path q = p.parent_path(); !q.empty(); q = q.parent_path()) {
    out.push_back(win::Utf8(q.wstring()));
    if (q == q.root_path() || q == q.parent_path()) break;
  }
  return out;
}

}  // namespace sc
