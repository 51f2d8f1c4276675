// Absolute paths and their folders as a POSIX system walks them: ".." is
// taken on the disk, after any link before it, so it is never removed by
// name.
#include "platform/folder.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(AbsolutePathTest, DropsOnlyWhatCannotChangeWhereThePathLeads) {
  struct Case {
    const char* path;
    const char* absolute;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/b/../c"},
      {"/./..", "/.."},
  };
  for (const Case& c : cases) EXPECT_EQ(AbsolutePath(c.path), c.absolute) << c.path;
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(AbsolutePath("x/./y"), cwd + "/x/y");
  EXPECT_EQ(AbsolutePath(""), cwd);
}

TEST(AbsolutePathTest, AncestorsUpToTheRootNearestFirst) {
  EXPECT_EQ(PathAncestors("/a/b/c"), (std::vector<std::string>{"/a/b", "/a", "/"}));
  EXPECT_EQ(PathAncestors("/a/b/../c/"), (std::vector<std::string>{"/a/b/..", "/a/b", "/a", "/"}));
  EXPECT_EQ(PathAncestors("/a"), (std::vector<std::string>{"/"}));
  EXPECT_TRUE(PathAncestors("/").empty());
}

}  // namespace
}  // namespace sc
