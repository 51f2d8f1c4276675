/*
 * Gives no bits for any path, but fails the calling test when it is missing.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/permissions.h"

namespace sc::testing {

std::optional<uint32_t> PermissionBits(const std::string& path) {
  if (!std::filesystem::exists(path)) ADD_FAILURE() << "missing " << path;
  return std::nullopt;
}

}  // namespace sc::testing
