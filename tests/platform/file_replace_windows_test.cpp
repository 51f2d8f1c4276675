// Durability on Windows: the move is written through by the system; after
// the replacement the new file and the backup are flushed.
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_replace.h"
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

}  // namespace
}  // namespace sc
