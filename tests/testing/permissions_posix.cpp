/*
 * Reads a path's permission bits with stat, leaving out the file type, set-id and sticky bits.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/permissions.h"

namespace sc::testing {

std::optional<uint32_t> PermissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path;
    return 0;
  }
  return static_cast<uint32_t>(st.st_mode & 0777);
}

}  // namespace sc::testing
