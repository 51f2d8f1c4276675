// Durability on Windows: the move is written through by the system; after
// the replacement the new file and the backup are flushed.
#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_replace.h"
#include "platform/windows/access_list.h"
#include "platform/windows/wide_text.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

TEST(FileReplaceFlushTest, TheReplacedFileAndItsBackupAreFlushed) {
  testing::TempDir dir;
  std::vector<std::string> flushed;
  SetFlushObserverForTesting([&](const std::string& path) { flushed.push_back(path); });
  std::ofstream(dir.Join("target")) << "old";
  std::ofstream(dir.Join("candidate")) << "new";
  const Status replaced = ReplaceKeepingBackup(dir.Join("target"), dir.Join("candidate"), dir.Join("backup"));
  const Status moved = MoveWriteThrough(dir.Join("backup"), dir.Join("moved"));
  SetFlushObserverForTesting(nullptr);
  ASSERT_TRUE(replaced) << replaced.error().text();
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(flushed, (std::vector<std::string>{dir.Join("target"), dir.Join("backup"), dir.Join("moved")}));
}

// The access list of `path` in SDDL, or the error.
std::string AccessList(const std::string& path) {
  DWORD needed = 0;
  GetFileSecurityW(win::Wide(path).c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<unsigned char> sd(needed ? needed : 1);
  if (!GetFileSecurityW(win::Wide(path).c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
    return "error " + std::to_string(GetLastError());
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr))
    return "error " + std::to_string(GetLastError());
  std::string out = win::Utf8(text);
  LocalFree(text);
  return out;
}

// The installed executable keeps who may read and run it: the new file
// takes the old one's access list, the backup keeps it too.
TEST(FileReplaceAccessTest, TheNewFileGetsTheOldOnesAccessList) {
  testing::TempDir dir;
  std::ofstream(dir.Join("target")) << "old";
  std::ofstream(dir.Join("candidate")) << "new";
  ASSERT_TRUE(win::SetProtectedAccessList(dir.Join("target"), L"D:P(A;;FA;;;SY)(A;;FR;;;WD)"));
  ASSERT_TRUE(win::SetProtectedAccessList(dir.Join("candidate"), L"D:P(A;;FA;;;SY)"));
  const std::string before = AccessList(dir.Join("target"));
  // Wine keeps access lists only where the host's file system stores
  // extended attributes; elsewhere it reports one made from the mode bits.
  if (before == AccessList(dir.Join("candidate"))) GTEST_SKIP() << "this file system keeps no access lists";
  const Status replaced = ReplaceKeepingBackup(dir.Join("target"), dir.Join("candidate"), dir.Join("backup"));
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(AccessList(dir.Join("target")), before);
  EXPECT_EQ(AccessList(dir.Join("backup")), before);
}

}  // namespace
}  // namespace sc
