// The folders this process flushes, seen at the system call (POSIX).
//
// Linking this module replaces the C library's fsync for the whole test
// program with one that passes every call on to the system and, while a
// `FolderSyncs` lives, also notes the path of each folder it flushes. The
// durability of a folder's entries (a file or folder created in it) rests
// on that flush, which leaves no other trace a test could look at.
//
// One recorder at a time; calls from any thread are recorded.
#pragma once

#include <string>
#include <vector>

namespace sc::testing {

class FolderSyncs {
 public:
  FolderSyncs();
  ~FolderSyncs();
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;

  // The folders flushed so far, in order, as absolute paths.
  std::vector<std::string> Folders() const;
};

}  // namespace sc::testing
