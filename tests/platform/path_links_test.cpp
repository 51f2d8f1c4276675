// The link rule on a real file system: every name from the path up to the
// root of its volume is examined.
#include "platform/path_links.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/folder.h"
#include "testing/links.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace sc {
namespace {

// Each test gets its own temporary folder holding real/sub/file, and adds the links it needs
// beside or inside it.
class PathLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(std::filesystem::path(dir.Join("real")) / "sub");
    std::ofstream(Path("real/sub/file")) << "x";
  }

  // Tests write paths with "/"; make_preferred turns them into the system's own separators, which
  // matters on Windows.
  std::string Path(const std::string& relative) const {
    return (std::filesystem::path(dir.path()) / std::filesystem::path(relative).make_preferred()).string();
  }

  testing::TempDir dir;
};

TEST_F(PathLinksTest, RealFoldersAndFilesPass) {
  // A trailing separator and a "." name no link, so neither may cause a refusal.
  for (const std::string& path : {dir.path(), Path("real"), Path("real/sub"), Path("real/sub/file"),
                                  Path("real/sub/"), Path("real/./sub")}) {
    const Status st = RejectLinkedPath(path);
    EXPECT_TRUE(st) << path << ": " << st.error().text();
  }
}

TEST_F(PathLinksTest, ALinkAsThePathOrAnyFolderAboveItIsRefused) {
  testing::ScopedLink folderLink(Path("real"), Path("folder-link"));
  testing::ScopedLink fileLink(Path("real/sub/file"), Path("real/file-link"));
  ASSERT_TRUE(folderLink.made());
  ASSERT_TRUE(fileLink.made());
  struct Case {
    const char* what;
    std::string path;
    // Set only for the link to a file, so that this one case can be left out under Wine.
    bool fileLink = false;
  };
  const Case cases[] = {
      {"the path is a link to a folder", Path("folder-link")},
      {"the folder above is a link", Path("folder-link/sub")},
      {"a link two folders up", Path("folder-link/sub/file")},
      {"the path is a link to a file", Path("real/file-link"), true},
  };
  for (const Case& c : cases) {
    // Wine reports a link to a file as the file itself.
    if (c.fileLink && testing::UnderWine()) continue;
    // exists() follows links, so this rules out a refusal that comes merely from a missing target.
    ASSERT_TRUE(std::filesystem::exists(c.path)) << c.what << ": the link leads to a real " << c.path;
    const Status st = RejectLinkedPath(c.path);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(Is(st.error(), errPathThroughLink)) << c.what;
    EXPECT_EQ(st.error().text(), "update paths cannot contain junctions or symbolic links") << c.what;
  }
}

TEST_F(PathLinksTest, APathThatCannotBeExaminedFailsWithTheSystemsError) {
  // The missing name is the last one in the first path and a folder higher up in the second; both
  // must give the same error.
  for (const std::string& path : {Path("real/missing"), Path("missing/sub/file")}) {
    const Status st = RejectLinkedPath(path);
    ASSERT_FALSE(st) << path;
    EXPECT_TRUE(Is(st.error(), errNotExist)) << path << ": " << st.error().text();
    EXPECT_FALSE(Is(st.error(), errPathThroughLink)) << path;
  }
}

TEST_F(PathLinksTest, ARelativePathIsTakenFromTheCurrentFolder) {
  testing::ScopedLink folderLink(Path("real"), Path("folder-link"));
  ASSERT_TRUE(folderLink.made());
  // The current folder belongs to the whole process. All three results are collected and the old
  // folder restored before anything is asserted, since a failed ASSERT would return with the wrong
  // folder still set.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(Path("real"));
  const Status inside = RejectLinkedPath("sub");
  // Taken from "real", this climbs to the temporary folder and comes back down through the link.
  const Status throughLink = RejectLinkedPath(std::filesystem::path("../folder-link/sub").make_preferred().string());
  const Status missing = RejectLinkedPath("missing");
  std::filesystem::current_path(before);
  EXPECT_TRUE(inside) << inside.error().text();
  ASSERT_FALSE(throughLink);
  EXPECT_TRUE(Is(throughLink.error(), errPathThroughLink)) << throughLink.error().text();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), errNotExist)) << missing.error().text();
}

}  // namespace
}  // namespace sc
