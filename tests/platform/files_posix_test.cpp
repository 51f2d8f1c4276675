// Permission modes, which only POSIX systems keep as bits, and the folder
// flushes that make new folders durable.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/folder_syncs.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using ::sc::testing::TempDir;

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(FilesModeTest, NewFoldersGetTheModeAndExistingOnesKeepTheirs) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirectories(tmp.Join("x/y/z"), 0700));
  EXPECT_EQ(ModeOf(tmp.Join("x")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("x/y/z")), 0700u);
  EXPECT_EQ(ModeOf(tmp.path()), 0755u);
}

// A folder's entry in its parent survives a power cut only once the parent
// is flushed: each new folder's parent is, before the call returns, and a
// folder that exists already costs no flush.
TEST(FilesDurabilityTest, EachNewFolderIsFlushedIntoItsParent) {
  TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  {
    testing::FolderSyncs syncs;
    ASSERT_TRUE(MakeDirectories(tmp.Join("x/y/z"), 0700));
    EXPECT_THAT(syncs.Folders(), ::testing::ElementsAre(root, root + "/x", root + "/x/y"));
  }
  {
    testing::FolderSyncs syncs;
    ASSERT_TRUE(MakeDirectories(tmp.Join("x/y/z"), 0700));
    ASSERT_TRUE(MakeDirectories(tmp.Join("x/w"), 0700));
    EXPECT_THAT(syncs.Folders(), ::testing::ElementsAre(root + "/x"));
  }
}

TEST(FilesModeTest, PrivateFiles) {
  TempDir tmp;
  const std::string path = tmp.Join("f");
  ASSERT_TRUE(TouchFile(path, 0600));
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(TouchFile(path, 0600));
  EXPECT_EQ(ModeOf(path), 0644u);  // an existing file keeps its mode
  ASSERT_TRUE(SetFileMode(path, 0600));
  EXPECT_EQ(ModeOf(path), 0600u);

  auto temp = CreateTempFile(tmp.path(), ".capacity-");
  ASSERT_TRUE(temp) << temp.error().text();
  EXPECT_EQ(ModeOf(temp->path()), 0600u);
}

}  // namespace
}  // namespace sc
