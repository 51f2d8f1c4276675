// The names in a folder, for tests that check what a step left behind.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folder.h"

namespace sc::testing {

// The names of the entries of `folder` (files, folders, links), in the
// order the system lists them; a folder that cannot be listed fails the
// calling test and gives none.
inline std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  auto entries = ListFolder(folder);
  EXPECT_TRUE(entries) << folder << ": " << entries.error().text();
  if (entries)
    for (const FolderEntry& e : *entries) names.push_back(e.name);
  return names;
}

}  // namespace sc::testing
