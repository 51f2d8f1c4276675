// A protected folder on a POSIX system: owned by the effective user, mode
// 0700, whatever mode it had.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/protected_folder.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

// lstat looks at the name itself, so a link would not pass for the folder it points to.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ProtectedFolderModeTest, ANewFolderIsTheUsersAloneAndAWiderOneIsNarrowed) {
  testing::TempDir dir;
  // Gives the folder above a known mode, so that the check below can tell whether it was changed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir.Join(".updates");
  ASSERT_TRUE(MakeProtectedFolder(folder));
  // The mask drops the file type but keeps the set-id and sticky bits along with the permissions,
  // so a leftover 01000 from 01777 would show.
  EXPECT_EQ(StatOf(folder).st_mode & 07777, 0700u);
  EXPECT_EQ(StatOf(folder).st_uid, ::geteuid());
  EXPECT_EQ(StatOf(dir.path()).st_mode & 07777, 0755u) << "the folder above is left as it is";

  for (mode_t wider : {0755, 0777, 01777, 0750, 0701}) {
    ASSERT_EQ(::chmod(folder.c_str(), wider), 0);
    const Status st = MakeProtectedFolder(folder);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(StatOf(folder).st_mode & 07777, 0700u) << std::oct << wider;
  }
}

TEST(ProtectedFolderModeTest, AFolderOfAnotherUserOrAFileInItsPlaceIsRefused) {
  testing::TempDir dir;
  // A plain file needs no special rights to make, so this half runs before the skip.
  std::ofstream(dir.Join("file")) << "x";
  EXPECT_FALSE(MakeProtectedFolder(dir.Join("file")));

  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a folder to another user";
  const std::string folder = dir.Join(".updates");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The test runs as user 0 from here on, so any other owner makes this another user's folder.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const Status st = MakeProtectedFolder(folder);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "protected folder " + folder + " belongs to another user");
  // Still the 0755 from mkdir: the owner is checked before the mode is narrowed.
  EXPECT_EQ(StatOf(folder).st_mode & 07777, 0755u) << "nothing is changed";
}

}  // namespace
}  // namespace sc
