// Files and folders the program keeps for itself.
//
// Permission modes are POSIX bits (e.g. 0700 for a private folder, 0600 for
// a private file). On Windows the bits have no effect beyond the read-only
// attribute; protected folders get their access list separately.
//
// Every function turns the system's error into an `Error` whose text names
// the path and the failed step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/folder.h"

namespace sc {

// Creates `path` and every missing parent with `mode`. Existing folders are
// left as they are. Each folder it creates is durable when it returns (the
// folder holding it is flushed where the system needs that), so that a
// power cut cannot take away a folder, and the files in it, that the
// program went on to use.
Status MakeDirectories(const std::string& path, uint32_t mode);

// Creates `path` with `mode` when it is missing, otherwise opens it for
// reading and writing; closes it at once. The content is never changed.
Status TouchFile(const std::string& path, uint32_t mode);

Status SetFileMode(const std::string& path, uint32_t mode);

// Removes a file; a missing file is an error.
Status RemoveFile(const std::string& path);

// An open file created for writing by `CreateTempFile` or `CreateNewFile`.
// Closed (not removed) when destroyed.
class File {
 public:
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& path() const { return path_; }
  // Writes all of `data`.
  Status Write(std::string_view data);
  // Flushes the file's content to the disk.
  Status Sync();
  Status Close();

 private:
  struct Handle;
  friend Result<File> CreateTempFile(const std::string& dir, std::string_view prefix);
  friend Result<File> CreateNewFile(const std::string& path);
  File(std::string path, std::unique_ptr<Handle> handle);

  std::string path_;
  std::unique_ptr<Handle> handle_;
};

// Creates a new file, private to the current user, in `dir`, named `prefix`
// followed by a random suffix.
Result<File> CreateTempFile(const std::string& dir, std::string_view prefix);

// Creates the file `path`, which must not exist yet (an existing path, a
// link included, fails and is left alone), write-only and private to the
// current user (0600; on Windows it inherits its folder's access list).
Result<File> CreateNewFile(const std::string& path);

// Creates a new folder, private to the current user (0700), in `dir`, named
// `prefix` followed by a random suffix; gives its path.
Result<std::string> CreateTempFolder(const std::string& dir, std::string_view prefix);

// Removes `path` and, when it is a folder, everything in it. A link (on
// Windows any reparse point) is removed itself and never followed, so
// nothing outside `path` is touched. A missing `path` is no error; the
// first failure is returned after the rest has been tried.
Status RemoveTree(const std::string& path);

// An existing file opened for reading from its start (`OpenInputFile`).
// Closed when destroyed. Used by one thread at a time.
class InputFile {
 public:
  InputFile(InputFile&&) noexcept;
  InputFile& operator=(InputFile&&) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  const std::string& path() const { return path_; }
  // Reads at most `n` bytes into `out`; 0 at the end of the file.
  Result<size_t> Read(char* out, size_t n);
  // What the open file is (`kRegular`, `kDirectory` or `kOther`) and its
  // size, asked of the open file itself.
  Result<PathInfo> Info();
  Status Close();

 private:
  friend Result<InputFile> OpenInputFile(const std::string& path);
  InputFile(std::string path, intptr_t handle);

  std::string path_;
  intptr_t handle_;
};

// Opens `path` for reading, following a link as any open does; others may
// read it meanwhile but not write it (on Windows; elsewhere nothing stops
// a writer). A folder opens too, so that `Info` can tell what it is.
Result<InputFile> OpenInputFile(const std::string& path);

}  // namespace sc
