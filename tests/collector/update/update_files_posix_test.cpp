// The update's file rules against symbolic links, which only the POSIX
// build can make without privileges.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "collector/update/update_files.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

// The real file is read first, so its record is known to be good. When the same bytes are then
// refused through the link, the link itself is the reason.
TEST(ReadUpdateResultLinkTest, ALinkNamedLikeTheResultFileIsIgnored) {
  testing::TempDir tmp;
  const std::string real = tmp.Join("elsewhere.json");
  std::ofstream(real) << R"({"version":"v0.15.0","state":"failed","completed_at":"2026-11-06T09:43:53Z"})";
  ASSERT_TRUE(readUpdateResult(real)) << "the file itself is a valid result";
  const std::string link = tmp.Join("update-result.json");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  EXPECT_FALSE(readUpdateResult(link));
}

TEST(FileSHA256LinkTest, ALinkIsFollowedLikeAnyOpenAndJudgedByWhatItNames) {
  testing::TempDir tmp;
  ASSERT_EQ(::symlink(tmp.path().c_str(), tmp.Join("to-folder").c_str()), 0);
  // The link leads to a folder, so following it ends in the same errInvalidUpdateBinary that a
  // folder named directly gets.
  auto folder = fileSHA256(tmp.Join("to-folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), errInvalidUpdateBinary);
}

}  // namespace
}  // namespace sc
