// The system's file calls behind files.h and the file modules beside it.
// files.cpp holds what both systems share (creating folder chains, writing
// whole buffers, naming temporary files); files_posix.cpp and
// files_windows.cpp carry out single calls. Nothing outside the platform
// layer includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/folder.h"

namespace sc::fs {

// An open file: a descriptor (POSIX) or a HANDLE (Windows).
using Handle = intptr_t;
constexpr Handle kNoHandle = -1;

enum class Kind { kMissing, kDirectory, kOther };
Result<Kind> KindOf(const std::string& path);
// Creates one folder; an existing one is no error.
Status MakeDirectory(const std::string& path, uint32_t mode);
// Makes the entries of folder `path` (files and folders created, renamed or
// removed in it) durable. POSIX flushes the folder itself; NTFS journals
// every change of its folders as it is made, so on Windows there is
// nothing left to flush and this does nothing.
Status SyncFolder(const std::string& path);
// Creates a new file that only the current user can read and write; fails
// with `errExists` when `path` exists.
Result<Handle> CreateNew(const std::string& path);
extern const Error errExists;

// Tells the observer installed by `SetFlushObserverForTesting`
// (file_replace.h) that `path` was flushed to the disk.
void NoteFlushed(const std::string& path);

// Gives the existing folder `path` the protection that protected_folder.h
// describes (protected_folder_posix.cpp, protected_folder_windows.cpp).
Status ProtectFolder(const std::string& path);

Result<size_t> WriteSome(Handle h, std::string_view data);
Status Sync(Handle h);
Status Close(Handle h);

// Creates one folder that must not exist yet; fails with `errExists` when
// `path` exists.
Status MakeNewDirectory(const std::string& path, uint32_t mode);
// Opens an existing file (or folder) for reading; see `OpenInputFile`.
Result<Handle> OpenRead(const std::string& path);
// Reads at most `n` bytes; 0 at the end of the file.
Result<size_t> ReadSome(Handle h, char* out, size_t n);
// What the open file is and its size.
Result<PathInfo> Describe(Handle h);
// Removes one file, link or empty folder (a link to a folder is removed
// itself, not followed).
Status RemoveEntry(const std::string& path);

}  // namespace sc::fs
