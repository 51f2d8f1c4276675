#include <windows.h>

#include <algorithm>

#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/windows/wide_text.h"

namespace sc {

namespace {

using win::Wide;

HANDLE Native(fs::Handle h) { return reinterpret_cast<HANDLE>(h); }

Error LastError(std::string_view op) { return SystemError(op, LastSystemError()); }

}  // namespace

namespace fs {

Result<Kind> KindOf(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(Wide(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Kind::kDirectory : Kind::kOther;
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Kind::kMissing;
  return Fail(SystemError(fmt::format("stat {}", path), static_cast<int>(err)));
}

// Windows has no permission bits; protected folders get their access list
// where they are made.
Status MakeDirectory(const std::string& path, uint32_t) {
  if (!CreateDirectoryW(Wide(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return Fail(LastError(fmt::format("mkdir {}", path)));
  return Ok();
}

// NTFS writes every change of a folder's entries to its journal before the
// change returns; after a power cut the journal's replay restores it.
Status SyncFolder(const std::string&) { return Ok(); }

// A new file inherits the access list of its folder, which is what keeps
// the program's own folders private; nobody else may open it meanwhile.
Result<Handle> CreateNew(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<Handle>(h);
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return Fail(errExists);
  return Fail(SystemError("", static_cast<int>(err)));
}

Result<size_t> WriteSome(Handle h, std::string_view data) {
  DWORD written = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
  if (!WriteFile(Native(h), data.data(), chunk, &written, nullptr)) return Fail(LastError(""));
  return static_cast<size_t>(written);
}

Status Sync(Handle h) {
  if (!FlushFileBuffers(Native(h))) return Fail(LastError(""));
  return Ok();
}

Status Close(Handle h) {
  if (!CloseHandle(Native(h))) return Fail(LastError(""));
  return Ok();
}

Status MakeNewDirectory(const std::string& path, uint32_t) {
  if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return Ok();
  if (GetLastError() == ERROR_ALREADY_EXISTS) return Fail(errExists);
  return Fail(LastError(""));
}

// Others may read meanwhile (and rename or delete the name), never write:
// what is read is what the file holds. A folder opens too (backup
// semantics), so that `Describe` can refuse it.
Result<Handle> OpenRead(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError(""));
  return reinterpret_cast<Handle>(h);
}

Result<size_t> ReadSome(Handle h, char* out, size_t n) {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(Native(h), out, chunk, &got, nullptr)) return Fail(LastError(""));
  return static_cast<size_t>(got);
}

Result<PathInfo> Describe(Handle h) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(Native(h), &data)) return Fail(LastError(""));
  PathInfo info;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    info.kind = EntryKind::kDirectory;
  else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE || GetFileType(Native(h)) != FILE_TYPE_DISK)
    info.kind = EntryKind::kOther;
  else
    info.kind = EntryKind::kRegular;
  info.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return info;
}

// A reparse point with the folder attribute (a junction, a folder link) is
// removed with RemoveDirectoryW, which removes the link, not its target.
Status RemoveEntry(const std::string& path) {
  const std::wstring w = Wide(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  BOOL removed = FALSE;
  if (attrs != INVALID_FILE_ATTRIBUTES)
    removed = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
  if (removed) return Ok();
  const DWORD code = GetLastError();
  const Error err = SystemError("", static_cast<int>(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Fail(Error::Wrap(err.text(), errNotExist));
  return Fail(err);
}

}  // namespace fs

Status TouchFile(const std::string& path, uint32_t) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError(fmt::format("open {}", path)));
  CloseHandle(h);
  return Ok();
}

// Only the owner's write bit has a meaning here: the read-only attribute.
Status SetFileMode(const std::string& path, uint32_t mode) {
  const std::wstring w = Wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(LastError(fmt::format("chmod {}", path)));
  attrs = (mode & 0200) ? (attrs & ~FILE_ATTRIBUTE_READONLY) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesW(w.c_str(), attrs)) return Fail(LastError(fmt::format("chmod {}", path)));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Wide(path).c_str())) return Fail(LastError(fmt::format("remove {}", path)));
  return Ok();
}

}  // namespace sc
