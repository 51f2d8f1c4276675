// The update lock's file: where it lives and what it refuses.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/update_lock.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

// The use of lstat makes a link report its own mode rather than its target's. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. If the call fails, st is
// still all zero, so the result is 0 and a comparison with 0700 or 0600 fails too.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(UpdateLockFileTest, LivesInTheProgramsRootOnlyFolder) {
  EXPECT_EQ(DefaultUpdateLockName(), "/var/lib/site-collector/update.lock");
  EXPECT_EQ(UpdateLockOptions{}.name, DefaultUpdateLockName());
}

TEST(UpdateLockFileTest, AMissingFolderAndFileAreMadePrivateAndTheFileStays) {
  testing::TempDir dir;
  // The folder "locks" does not exist yet, so Acquire has to make both it and the file.
  const std::string name = dir.Join("locks/update.lock");
  auto lock = UpdateLock::Acquire(Context::Background(), {name});
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(ModeOf(dir.Join("locks")), 0700u);
  EXPECT_EQ(ModeOf(name), 0600u);
  ASSERT_TRUE(lock->Release());
  EXPECT_TRUE(std::filesystem::is_regular_file(name)) << "the lock file is never removed";
}

TEST(UpdateLockFileTest, ALinkOrAFolderInTheLocksPlaceIsRefused) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.Join("folder"));
  std::filesystem::create_directory(dir.Join("locks"));
  testing::ScopedLink dangling(dir.Join("elsewhere.lock"), dir.Join("locks/dangling.lock"));
  testing::ScopedLink folder(dir.Join("folder"), dir.Join("locks/folder.lock"));
  ASSERT_TRUE(dangling.made());
  ASSERT_TRUE(folder.made());
  // One link leads to nothing and the other to a real folder, so the refusal can't depend on
  // whether the target exists.
  for (const char* name : {"locks/dangling.lock", "locks/folder.lock"}) {
    auto lock = UpdateLock::Acquire(Context::Background(), {dir.Join(name)});
    EXPECT_FALSE(lock) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join("elsewhere.lock"))) << "nothing is made where a link points";
  // Here the folder itself stands at the lock's path, with no link between, and the error must
  // name that path.
  auto lock = UpdateLock::Acquire(Context::Background(), {dir.Join("folder")});
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().text().find(dir.Join("folder")), std::string::npos) << lock.error().text();
}

}  // namespace
}  // namespace sc
