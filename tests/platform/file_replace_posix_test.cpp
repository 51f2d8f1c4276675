// What makes a replacement durable on a POSIX system: which files and
// folders are flushed, and when, seen through the flush observer; and the
// permission bits the new file takes over.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_replace.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

// Records every flushed path in call order and lets a test look at the disk at the moment of a
// flush. The observer is set outside the fixture and captures `this`, so TearDown must remove it
// before the fixture is destroyed.
class FileReplaceFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFlushObserverForTesting([this](const std::string& path) {
      flushed.push_back(path);
      if (onFlush) onFlush(path);
    });
  }
  void TearDown() override { SetFlushObserverForTesting(nullptr); }

  // The temporary stream closes at the end of the statement, so the content has left its buffer
  // before the next step reads or replaces the file.
  static void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir;
  std::vector<std::string> flushed;
  // Empty unless a test sets it; it runs inside the flush call, after the path has been recorded.
  std::function<void(const std::string&)> onFlush;
};

TEST_F(FileReplaceFlushTest, AReplacementFlushesTheNewFileAndTheBackupBeforeTheSwapAndTheFoldersAfterIt) {
  std::filesystem::create_directories(dir.Join("install"));
  std::filesystem::create_directories(dir.Join("staging"));
  const std::string target = dir.Join("install/site-collector");
  const std::string candidate = dir.Join("staging/candidate");
  const std::string backup = dir.Join("staging/plan-1.previous.exe");
  Write(target, "old");
  Write(candidate, "new");
  // When the backup's folder reaches the disk, the target still holds the
  // old file: a power cut at any moment leaves the old file or its backup.
  std::string targetWhenBackupFlushed;
  onFlush = [&](const std::string& path) {
    // The staging folder is flushed twice, before and after the swap. The empty check keeps the
    // first reading, "old"; without it the second flush would overwrite it with "new".
    if (path == dir.Join("staging") && targetWhenBackupFlushed.empty()) targetWhenBackupFlushed = Read(target);
  };

  ASSERT_TRUE(ReplaceKeepingBackup(target, candidate, backup));
  // The first three entries come before the swap, the last two after it. Staging appears again
  // because the candidate's name has left that folder.
  EXPECT_EQ(flushed, (std::vector<std::string>{candidate, backup, dir.Join("staging"), dir.Join("install"),
                                               dir.Join("staging")}));
  EXPECT_EQ(targetWhenBackupFlushed, "old");
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Read(backup), "old");
}

TEST_F(FileReplaceFlushTest, AMoveFlushesTheFileBeforeAndBothFoldersAfterIt) {
  std::filesystem::create_directories(dir.Join("a"));
  std::filesystem::create_directories(dir.Join("b"));
  Write(dir.Join("a/file"), "content");
  std::string movedWhenFileFlushed;
  onFlush = [&](const std::string& path) {
    // A string rather than a bool, so that an empty value shows the flush was never seen, while
    // "no" proves it came before the move.
    if (path == dir.Join("a/file")) movedWhenFileFlushed = std::filesystem::exists(dir.Join("b/file")) ? "yes" : "no";
  };
  ASSERT_TRUE(MoveWriteThrough(dir.Join("a/file"), dir.Join("b/file")));
  EXPECT_EQ(flushed, (std::vector<std::string>{dir.Join("a/file"), dir.Join("b"), dir.Join("a")}));
  EXPECT_EQ(movedWhenFileFlushed, "no");

  // Drops the three entries of the first move, so the next comparison sees only the rename within
  // one folder.
  flushed.clear();
  ASSERT_TRUE(MoveWriteThrough(dir.Join("b/file"), dir.Join("b/renamed")));
  EXPECT_EQ(flushed, (std::vector<std::string>{dir.Join("b/file"), dir.Join("b")})) << "one folder is flushed once";
}

TEST(FileReplaceModeTest, TheNewFileKeepsTheOldOnesPermissionBits) {
  testing::TempDir dir;
  const std::string target = dir.Join("site-collector");
  const std::string candidate = dir.Join("candidate");
  std::ofstream(target) << "old";
  std::ofstream(candidate) << "new";
  // Both modes are set explicitly, which takes the umask out of play, and they differ, so 0755 on
  // the new file can only have come from the old one.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(candidate.c_str(), 0600), 0);
  ASSERT_TRUE(ReplaceKeepingBackup(target, candidate, dir.Join("backup")));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask removes the file type but keeps the set-id and sticky bits, so an extra bit there
  // would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the new executable can still be run";
  ASSERT_EQ(::stat(dir.Join("backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(FileReplaceModeTest, TheThreePathsMustBeThreeFiles) {
  testing::TempDir dir;
  const std::string target = dir.Join("site-collector");
  std::ofstream(target) << "old";
  std::ofstream(dir.Join("candidate")) << "new";
  // Here the backup names the target itself; in the next call the replacement does. Both must be
  // refused without touching the target, whose content is read back below.
  EXPECT_FALSE(ReplaceKeepingBackup(target, dir.Join("candidate"), target));
  EXPECT_FALSE(ReplaceKeepingBackup(target, target, dir.Join("backup")));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old") << "the target survives";
}

}  // namespace
}  // namespace sc
