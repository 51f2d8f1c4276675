// Replacing a file while keeping a backup, and moving files into place, on
// a real file system; each outcome is read back from the disk.
#include "platform/file_replace.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/folder.h"
#include "platform/paths.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

class FileReplaceTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir.Join(name); }

  static void Write(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }

  // The content of `path`, or "(missing)".
  static std::string Read(const std::string& path) {
    if (!std::filesystem::exists(path)) return "(missing)";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir;
};

TEST_F(FileReplaceTest, TheNewFileTakesTheTargetsPlaceAndTheOldOneStaysAsBackup) {
  std::filesystem::create_directory(Path("backups"));
  struct Case {
    const char* what;
    std::string backup;
    bool backupExists;
  };
  const Case cases[] = {
      {"a new backup beside the target", Path("target.previous"), false},
      {"an older backup is replaced", Path("target.previous"), true},
      {"a backup in another folder", JoinPath(Path("backups"), "target.previous"), false},
  };
  for (const Case& c : cases) {
    Write(Path("target"), std::string("old ") + c.what);
    Write(Path("candidate"), std::string("new ") + c.what);
    if (c.backupExists) Write(c.backup, "older");
    const Status st = ReplaceKeepingBackup(Path("target"), Path("candidate"), c.backup);
    ASSERT_TRUE(st) << c.what << ": " << st.error().text();
    EXPECT_EQ(Read(Path("target")), std::string("new ") + c.what);
    EXPECT_EQ(Read(c.backup), std::string("old ") + c.what);
    EXPECT_EQ(Read(Path("candidate")), "(missing)") << c.what;
    std::filesystem::remove(c.backup);
  }
}

TEST_F(FileReplaceTest, AMissingTargetOrReplacementFailsAndChangesNothing) {
  Write(Path("candidate"), "new");
  Status st = ReplaceKeepingBackup(Path("missing"), Path("candidate"), Path("backup"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errNotExist)) << st.error().text();
  EXPECT_EQ(Read(Path("candidate")), "new");
  EXPECT_EQ(Read(Path("missing")), "(missing)");
  EXPECT_EQ(Read(Path("backup")), "(missing)");

  Write(Path("target"), "old");
  st = ReplaceKeepingBackup(Path("target"), Path("missing"), Path("backup"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errNotExist)) << st.error().text();
  EXPECT_EQ(Read(Path("target")), "old");
  EXPECT_EQ(Read(Path("backup")), "(missing)");
}

// An update and its rollback as the update helper runs them: the new
// executable replaces the old, which is kept; the rollback puts the old one
// back and keeps the failed one beside the backup; a target that vanished
// is restored by moving the backup into place.
TEST_F(FileReplaceTest, AnUpdateAndItsRollbackLeaveEveryFileWhereItBelongs) {
  Write(Path("site-collector"), "v1");
  Write(Path("candidate"), "v2");
  const std::string backup = Path("plan-1.previous.exe");
  ASSERT_TRUE(ReplaceKeepingBackup(Path("site-collector"), Path("candidate"), backup));
  ASSERT_EQ(Read(Path("site-collector")), "v2");

  const Status restored = ReplaceKeepingBackup(Path("site-collector"), backup, backup + ".failed");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(Read(Path("site-collector")), "v1");
  EXPECT_EQ(Read(backup + ".failed"), "v2");
  EXPECT_EQ(Read(backup), "(missing)");

  ASSERT_TRUE(std::filesystem::remove(Path("site-collector")));
  Write(backup, "v1");
  const Status moved = MoveWriteThrough(backup, Path("site-collector"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(Read(Path("site-collector")), "v1");
  EXPECT_EQ(Read(backup), "(missing)");
}

TEST_F(FileReplaceTest, AMoveReplacesAnExistingFileAndAMissingSourceFails) {
  std::filesystem::create_directory(Path("other"));
  struct Case {
    const char* what;
    std::string to;
    bool exists;
  };
  const Case cases[] = {
      {"to a new name", Path("to"), false},
      {"over an existing file", Path("to"), true},
      {"into another folder", JoinPath(Path("other"), "to"), false},
  };
  for (const Case& c : cases) {
    Write(Path("from"), c.what);
    if (c.exists) Write(c.to, "replaced");
    const Status st = MoveWriteThrough(Path("from"), c.to);
    ASSERT_TRUE(st) << c.what << ": " << st.error().text();
    EXPECT_EQ(Read(c.to), c.what);
    EXPECT_EQ(Read(Path("from")), "(missing)") << c.what;
    std::filesystem::remove(c.to);
  }
  const Status st = MoveWriteThrough(Path("missing"), Path("to"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errNotExist)) << st.error().text();
  EXPECT_EQ(Read(Path("to")), "(missing)");
}

}  // namespace
}  // namespace sc
