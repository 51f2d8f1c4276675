// The data folder that the store creates at the first start is durable
// before the store is used: a power cut right after the first start must
// not take the folder, and the pairing stored in it, away.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/store/outbox.h"
#include "collector/store/store_testing.h"
#include "testing/folder_syncs.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

TEST(DataFolderTest, TheCreatedDataFolderIsFlushedIntoItsParentBeforeTheStoreOpens) {
  testing::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  testing::FolderSyncs syncs;
  auto outbox = testing::MustOpen(tmp.Join("site/data"));
  ASSERT_TRUE(outbox);
  const std::vector<std::string> flushed = syncs.Folders();
  EXPECT_THAT(flushed, ::testing::Contains(root)) << "the new folder \"site\" in its parent";
  EXPECT_THAT(flushed, ::testing::Contains(root + "/site")) << "the new folder \"data\" in its parent";
}

}  // namespace
}  // namespace sc
