/*
 * Checks the basic file operations against a real temporary folder: creating folder chains,
 * touching files, and the life of a temporary file from creation to removal. Each test reads the
 * result back from the disk, and repeats calls to show which may be repeated and which then fail.
 * Permission modes are passed in but their effect is not checked here.
 */
#include "platform/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace sc {
namespace {

using ::sc::testing::TempDir;

TEST(FilesTest, MakeDirectoriesCreatesParentsAndLeavesExistingOnes) {
  TempDir tmp;
  ASSERT_TRUE(MakeDirectories(tmp.Join("x/y/z"), 0700));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("x/y/z")));
  EXPECT_TRUE(MakeDirectories(tmp.Join("x/y/z"), 0700));
  // A trailing slash names the same existing folder and must not count as a new, empty component.
  EXPECT_TRUE(MakeDirectories(tmp.Join("x/y/z/"), 0700));

  std::ofstream(tmp.Join("file")) << "x";
  auto st = MakeDirectories(tmp.Join("file/sub"), 0700);
  ASSERT_FALSE(st);
  // The error must name the component that blocks the path, the regular file.
  EXPECT_THAT(st.error().text(), ::testing::HasSubstr(tmp.Join("file")));
  // An existing path is accepted only if it is a folder.
  EXPECT_FALSE(MakeDirectories(tmp.Join("file"), 0700));
}

TEST(FilesTest, TouchFileCreatesAnEmptyFileAndKeepsContent) {
  TempDir tmp;
  const std::string path = tmp.Join("f");
  ASSERT_TRUE(TouchFile(path, 0600));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // Gives the file content, so that a second touch that truncated it would show in the final read.
  std::ofstream(path) << "content";
  ASSERT_TRUE(TouchFile(path, 0600));
  ASSERT_TRUE(SetFileMode(path, 0600));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
}

TEST(FilesTest, TempFileIsUniqueAndWritable) {
  TempDir tmp;
  auto a = CreateTempFile(tmp.path(), ".capacity-");
  auto b = CreateTempFile(tmp.path(), ".capacity-");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(std::filesystem::path(a->path()).parent_path(), std::filesystem::path(tmp.path()));
  EXPECT_TRUE(std::filesystem::path(a->path()).filename().string().starts_with(".capacity-"));
  ASSERT_TRUE(a->Write(std::string(10000, '\0')));
  ASSERT_TRUE(a->Sync());
  ASSERT_TRUE(a->Close());
  EXPECT_FALSE(a->Write("x"));
  // Exactly the 10000 bytes from before Close; the refused "x" added nothing.
  EXPECT_EQ(std::filesystem::file_size(a->path()), 10000u);
  ASSERT_TRUE(RemoveFile(a->path()));
  EXPECT_FALSE(std::filesystem::exists(a->path()));
  // Removing a file that is already gone is an error, not a silent success.
  EXPECT_FALSE(RemoveFile(a->path()));
  EXPECT_FALSE(CreateTempFile(tmp.Join("missing"), ".capacity-"));
}

}  // namespace
}  // namespace sc
