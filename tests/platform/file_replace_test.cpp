// Replacing a file while keeping a backup, and moving files into place, on
// a real file system; each outcome is read back from the disk.
#include "platform/file_replace.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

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

// A reader looking at the target's name all the time (as the service
// manager may start the executable at any moment, or a person may) never
// finds it missing or empty while it is replaced again and again, and the
// backup holds the file it replaced each time.
TEST_F(FileReplaceTest, TheTargetIsNeverMissingOrEmptyDuringAReplacement) {
  const std::string target = Path("site-collector"), backup = Path("backup");
  Write(target, "build 0");
  std::atomic<bool> done{false};
  std::atomic<int> looks{0}, gaps{0};
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(target, ec);
      if (ec ? ec == std::errc::no_such_file_or_directory : size == 0) ++gaps;
      if (ec && ec != std::errc::no_such_file_or_directory) ADD_FAILURE() << ec.message();
      ++looks;
    }
  });
  for (int i = 1; i <= 100; ++i) {
    const std::string candidate = Path("candidate-" + std::to_string(i));
    Write(candidate, "build " + std::to_string(i));
    const Status st = ReplaceKeepingBackup(target, candidate, backup);
    ASSERT_TRUE(st) << i << ": " << st.error().text();
    ASSERT_EQ(Read(backup), "build " + std::to_string(i - 1));
  }
  done = true;
  reader.join();
  EXPECT_EQ(Read(target), "build 100");
  EXPECT_EQ(gaps, 0) << "missing or empty at " << gaps << " of " << looks << " looks";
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
