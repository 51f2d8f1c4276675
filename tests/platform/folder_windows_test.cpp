// Absolute paths and their folders as Windows walks them: "." and ".." are
// resolved by name before the disk is consulted.
#include <gtest/gtest.h>

#include "platform/folder.h"

namespace sc {
namespace {

TEST(AbsolutePathTest, ResolvesDotsByNameAndKeepsTheVolumeRoot) {
  struct Case {
    const char* path;
    const char* absolute;
  };
  const Case cases[] = {
      {"C:\\", "C:\\"},
      {"C:\\a\\b", "C:\\a\\b"},
      {"C:\\a\\.\\b\\..\\c\\", "C:\\a\\c"},
      {"C:/a/b", "C:\\a\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(AbsolutePath(c.path), c.absolute) << c.path;
}

TEST(AbsolutePathTest, AncestorsUpToTheVolumeRootNearestFirst) {
  EXPECT_EQ(PathAncestors("C:\\a\\b\\c"), (std::vector<std::string>{"C:\\a\\b", "C:\\a", "C:\\"}));
  EXPECT_EQ(PathAncestors("C:\\a\\"), (std::vector<std::string>{"C:\\"}));
  EXPECT_TRUE(PathAncestors("C:\\").empty());
}

}  // namespace
}  // namespace sc
