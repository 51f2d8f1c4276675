#include "platform/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace sc {
namespace {

using ::sc::testing::TempDir;

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(FilesTest, MakeDirectoriesCreatesParentsWithTheModeAndLeavesExistingOnes) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirectories(tmp.Join("x/y/z"), 0700));
  EXPECT_EQ(ModeOf(tmp.Join("x")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("x/y/z")), 0700u);
  EXPECT_EQ(ModeOf(tmp.path()), 0755u);
  EXPECT_TRUE(MakeDirectories(tmp.Join("x/y/z"), 0700));

  std::ofstream(tmp.Join("file")) << "x";
  auto st = MakeDirectories(tmp.Join("file/sub"), 0700);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::HasSubstr(tmp.Join("file")));
}

TEST(FilesTest, TouchFileCreatesPrivateFileAndKeepsContent) {
  TempDir tmp;
  const std::string path = tmp.Join("f");
  ASSERT_TRUE(TouchFile(path, 0600));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  std::ofstream(path) << "content";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(TouchFile(path, 0600));
  ASSERT_TRUE(SetFileMode(path, 0600));
  EXPECT_EQ(ModeOf(path), 0600u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
}

TEST(FilesTest, TempFileIsPrivateUniqueAndWritable) {
  TempDir tmp;
  auto a = CreateTempFile(tmp.path(), ".capacity-");
  auto b = CreateTempFile(tmp.path(), ".capacity-");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->path(), b->path());
  EXPECT_TRUE(std::filesystem::path(a->path()).filename().string().starts_with(".capacity-"));
  EXPECT_EQ(ModeOf(a->path()), 0600u);
  ASSERT_TRUE(a->Write(std::string(10000, '\0')));
  ASSERT_TRUE(a->Sync());
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(std::filesystem::file_size(a->path()), 10000u);
  ASSERT_TRUE(RemoveFile(a->path()));
  EXPECT_FALSE(std::filesystem::exists(a->path()));
  EXPECT_FALSE(RemoveFile(a->path()));
  EXPECT_FALSE(CreateTempFile(tmp.Join("missing"), ".capacity-"));
}

}  // namespace
}  // namespace sc
