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

// An open file created for writing by `CreateTempFile`. Closed (not removed)
// when destroyed.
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
  File(std::string path, std::unique_ptr<Handle> handle);

  std::string path_;
  std::unique_ptr<Handle> handle_;
};

// Creates a new file, private to the current user, in `dir`, named `prefix`
// followed by a random suffix.
Result<File> CreateTempFile(const std::string& dir, std::string_view prefix);

}  // namespace sc
