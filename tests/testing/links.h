// Symbolic links for tests of the code that refuses them.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace sc::testing {

// A symbolic link from `link` to the existing folder or file `target`,
// removed again (the link, never what it points to) when the object goes
// away; declare it after the `TempDir` that holds it.
//
// Where the program's own account cannot make one (Windows without the
// privilege), `made()` says why. Under Wine, whose link calls report success
// without making anything, the host system makes and removes the link (the
// `ln` and `rm` programs); Wine reports such a link as a reparse point, as
// Windows reports a symbolic link or a junction. Wine's own deletion would
// follow the link and remove its target instead, and so would a recursive
// removal of the folder that holds it.
class ScopedLink {
 public:
  ScopedLink(std::string target, std::string link);
  ~ScopedLink();
  ScopedLink(const ScopedLink&) = delete;
  ScopedLink& operator=(const ScopedLink&) = delete;

  const ::testing::AssertionResult& made() const { return made_; }

 private:
  std::string link_;
  ::testing::AssertionResult made_;
};

}  // namespace sc::testing
