// The link rule where ".." is taken on the disk, after any link before it.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/folder.h"
#include "platform/path_links.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

// A link followed by ".." leads out of the folder the link points to, so
// the link is refused even though the path names no link once ".." is
// removed by name.
TEST(PathLinksPosixTest, ALinkBeforeDotDotIsRefused) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("real/sub"));
  std::filesystem::create_directories(dir.Join("other/sub"));
  testing::ScopedLink link(dir.Join("other/sub"), dir.Join("real/link"));
  ASSERT_TRUE(link.made());
  const std::string path = dir.Join("real/link/../sub");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::equivalent(path, dir.Join("other/sub"))) << "the system walks through the link";
  const Status st = RejectLinkedPath(path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errPathThroughLink)) << st.error().text();
}

}  // namespace
}  // namespace sc
