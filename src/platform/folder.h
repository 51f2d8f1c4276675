// Folders and the files in them, seen without following links: what the
// loading of protected files needs to refuse a link where a regular file
// or a folder is expected.
//
// A symbolic link (on Windows any reparse point, junctions included) is
// reported as a link and never followed by these functions. Every failure
// is an `Error` whose text names the path and the failed step; a path
// that does not exist is recognised by `errNotExist`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace sc {

// "file does not exist": the path, or a folder on the way to it, is missing.
extern const Error errNotExist;

enum class EntryKind {
  kRegular,
  kDirectory,
  kLink,  // a symbolic link or another reparse point
  kOther,
};

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

// The entries of folder `path` ("." and ".." left out), in ascending byte
// order of their names.
Result<std::vector<FolderEntry>> ListFolder(const std::string& path);

struct PathInfo {
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;
};

// What `path` itself is (a link is described, not followed).
Result<PathInfo> LinkInfo(const std::string& path);

// At most `limit` bytes of the regular file `path`, which is opened
// without following a link.
Result<std::string> ReadFileAtMost(const std::string& path, size_t limit);

// Renames `from` to `to`, replacing `to` when it exists, so that `to`
// appears whole or not at all; the change is flushed to disk
// (`MoveWriteThrough`, file_replace.h).
Status ReplaceFile(const std::string& from, const std::string& to);

// `path` made absolute against the current folder, in the form in which
// the system walks it. On Windows "." and ".." are resolved by name, as the
// system itself does before it looks at the disk. Elsewhere only "." and
// doubled or trailing separators are dropped: ".." is kept, because there
// it leads out of the folder a link points to, not out of the link's own
// folder, so removing it by name would skip a link the system follows.
std::string AbsolutePath(const std::string& path);

// The folders above `path` up to the root, nearest first, of
// `AbsolutePath(path)`.
std::vector<std::string> PathAncestors(const std::string& path);

}  // namespace sc
