// The power-cut disk of testing/power_cut_vfs.h, driven straight through
// its VFS calls: what each kind of loss keeps of unsynced writes, when a
// created or deleted file is durable, and that nothing reaches the disk
// between the cut and the restore.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "collector/store/store_testing.h"
#include "testing/power_cut_vfs.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using Loss = testing::PowerCutVfs::Loss;

// The file's bytes on the real disk; nullopt when it is absent.
std::optional<std::string> OnDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the file at `path` hold `bytes`, without truncating it to nothing
// first (which ext4 follows with a flush on close).
void Put(const std::string& path, const std::string& bytes) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file opened through the default VFS (the power-cut one once installed)
// with the type flag SQLite would give it.
class RawFile {
 public:
  RawFile(const std::string& path, int type) : path_(path) {
    vfs_ = sqlite3_vfs_find(nullptr);
    memory_ = std::make_unique<std::max_align_t[]>(static_cast<size_t>(vfs_->szOsFile) / sizeof(std::max_align_t) + 1);
    file_ = reinterpret_cast<sqlite3_file*>(memory_.get());
    int out = 0;
    rc_ = vfs_->xOpen(vfs_, path_.c_str(), file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | type, &out);
  }
  ~RawFile() { Close(); }

  // The open's result code.
  int rc() const { return rc_; }

  int Write(int64_t offset, const std::string& bytes) {
    return file_->pMethods->xWrite(file_, bytes.data(), static_cast<int>(bytes.size()), offset);
  }
  int Sync() { return file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL); }
  void Close() {
    if (rc_ == SQLITE_OK && file_->pMethods) file_->pMethods->xClose(file_);
    rc_ = SQLITE_CANTOPEN;
  }

 private:
  std::string path_;
  sqlite3_vfs* vfs_;
  std::unique_ptr<std::max_align_t[]> memory_;
  sqlite3_file* file_;
  int rc_;
};

int Delete(const std::string& path, bool syncFolder) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return vfs->xDelete(vfs, path.c_str(), syncFolder ? 1 : 0);
}

// Runs `writes` on a file holding `initial` (durable before the VFS first
// sees it), cuts with `loss` and `seed`, and gives the file after the
// restore.
std::optional<std::string> AfterCut(testing::PowerCutVfs& vfs, const std::string& path, const std::string& initial,
                                    const std::function<void(RawFile&)>& writes, Loss loss, uint64_t seed) {
  Put(path, initial);
  {
    RawFile f(path, SQLITE_OPEN_MAIN_DB);
    EXPECT_EQ(f.rc(), SQLITE_OK);
    writes(f);
    vfs.Cut(loss, seed);
  }
  EXPECT_TRUE(testing::Restored(vfs));
  return OnDisk(path);
}

TEST(PowerCutVfsTest, KeepsTheSyncedContentAndWhatTheLossAllowsOfTheRest) {
  auto vfs = testing::InstallPowerCutVfs();
  ASSERT_TRUE(vfs);
  testing::TempDir dir;
  const std::string path = dir.Join("data.db");
  // Synced "AAAA", then "BBBB" over it and "CC" after the end, unsynced.
  auto small = [](RawFile& f) {
    ASSERT_EQ(f.Write(0, "AAAA"), SQLITE_OK);
    ASSERT_EQ(f.Sync(), SQLITE_OK);
    ASSERT_EQ(f.Write(0, "BBBB"), SQLITE_OK);
    ASSERT_EQ(f.Write(8, "CC"), SQLITE_OK);
  };
  // One unsynced write of four sectors over synced bytes.
  auto large = [](RawFile& f) { ASSERT_EQ(f.Write(0, std::string(2048, 'x')), SQLITE_OK); };
  auto torn = [](int sectors) { return std::string(512 * sectors, 'x') + std::string(2048 - 512 * sectors, 'o'); };
  struct Case {
    const char* name;
    std::function<void(RawFile&)> writes;
    std::string initial;
    Loss loss;
    std::set<std::string> outcomes;  // every outcome that 64 seeds give, and nothing else
  };
  const Case cases[] = {
      {"all unsynced writes lost", small, "oooooooo", Loss::kUnsynced, {"AAAAoooo"}},
      {"any subset of them kept, in order",
       small,
       "oooooooo",
       Loss::kSomeUnsynced,
       {"AAAAoooo", "BBBBoooo", std::string("AAAAooooCC"), std::string("BBBBooooCC")}},
      {"all but the last kept, the last torn to whole sectors (none of a short one)", small, "oooooooo",
       Loss::kTornLast, {"BBBBoooo"}},
      {"a large write kept or not", large, std::string(2048, 'o'), Loss::kSomeUnsynced,
       {std::string(2048, 'o'), std::string(2048, 'x')}},
      {"a large write torn after any number of whole sectors", large, std::string(2048, 'o'), Loss::kTornLast,
       {torn(0), torn(1), torn(2), torn(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> seen;
    for (uint64_t seed = 0; seed < 64; ++seed) {
      auto after = AfterCut(*vfs, path, c.initial, c.writes, c.loss, seed);
      ASSERT_TRUE(after) << "the file is gone";
      seen.insert(*after);
    }
    EXPECT_EQ(seen, c.outcomes);
  }
}

TEST(PowerCutVfsTest, ACreatedOrDeletedFileIsDurableOnceItsFolderIsSynced) {
  auto vfs = testing::InstallPowerCutVfs();
  ASSERT_TRUE(vfs);
  testing::TempDir dir;
  const std::string early = dir.Join("early.db"), kept = dir.Join("kept.db"), gone = dir.Join("gone.db"),
                    journal = dir.Join("early.db-journal"), late = dir.Join("late.db");
  auto reset = [&] {
    for (const auto& p : {early, journal, late}) std::filesystem::remove(p);
    Put(kept, "k");
    Put(gone, "g");
  };
  // Before any folder sync: a database created and synced, a file deleted
  // without asking for the folder's sync.
  auto beforeFolderSync = [&] {
    RawFile f(early, SQLITE_OPEN_MAIN_DB);
    ASSERT_EQ(f.rc(), SQLITE_OK);
    ASSERT_EQ(f.Write(0, "e"), SQLITE_OK);
    ASSERT_EQ(f.Sync(), SQLITE_OK);
    f.Close();
    ASSERT_EQ(Delete(kept, false), SQLITE_OK);
    // Every call reaches the real disk.
    EXPECT_EQ(OnDisk(early), "e");
    EXPECT_EQ(OnDisk(kept), std::nullopt);
  };

  reset();
  beforeFolderSync();
  vfs->Cut(Loss::kUnsynced);
  ASSERT_TRUE(testing::Restored(*vfs));
  EXPECT_EQ(OnDisk(early), std::nullopt) << "created, synced, but its folder never was";
  EXPECT_EQ(OnDisk(kept), "k") << "deleted without a folder sync: back with its durable content";
  EXPECT_EQ(OnDisk(gone), "g");

  // A journal's first sync syncs its folder, as the system's VFS does; a
  // database's does not.
  reset();
  beforeFolderSync();
  {
    RawFile j(journal, SQLITE_OPEN_MAIN_JOURNAL);
    ASSERT_EQ(j.rc(), SQLITE_OK);
    ASSERT_EQ(j.Write(0, "j"), SQLITE_OK);
    ASSERT_EQ(j.Sync(), SQLITE_OK);
    RawFile f(late, SQLITE_OPEN_MAIN_DB);
    ASSERT_EQ(f.rc(), SQLITE_OK);
    ASSERT_EQ(f.Write(0, "l"), SQLITE_OK);
    ASSERT_EQ(f.Sync(), SQLITE_OK);
    ASSERT_EQ(j.Write(1, "J"), SQLITE_OK);
    ASSERT_EQ(j.Sync(), SQLITE_OK) << "a second sync of the journal syncs only its content";
  }
  ASSERT_EQ(Delete(journal, false), SQLITE_OK);
  vfs->Cut(Loss::kUnsynced);
  ASSERT_TRUE(testing::Restored(*vfs));
  EXPECT_EQ(OnDisk(early), "e") << "its folder was synced by the journal's first sync";
  EXPECT_EQ(OnDisk(kept), std::nullopt) << "its deletion was made durable by the same folder sync";
  EXPECT_EQ(OnDisk(journal), "jJ") << "deleted without a folder sync: back with its last synced content";
  EXPECT_EQ(OnDisk(late), std::nullopt) << "created after the last folder sync";
  EXPECT_EQ(OnDisk(gone), "g");

  // A delete that asks for it syncs the folder: every entry in it.
  reset();
  beforeFolderSync();
  ASSERT_EQ(Delete(gone, true), SQLITE_OK);
  vfs->Cut(Loss::kUnsynced);
  ASSERT_TRUE(testing::Restored(*vfs));
  EXPECT_EQ(OnDisk(gone), std::nullopt);
  EXPECT_EQ(OnDisk(early), "e");
  EXPECT_EQ(OnDisk(kept), std::nullopt);

  // With some unsynced changes kept, an unsynced creation or deletion may
  // have reached the disk or not.
  std::set<std::pair<bool, bool>> seen;  // (early there, kept there)
  for (uint64_t seed = 0; seed < 32; ++seed) {
    reset();
    beforeFolderSync();
    vfs->Cut(Loss::kSomeUnsynced, seed);
    ASSERT_TRUE(testing::Restored(*vfs));
    if (OnDisk(early)) {
      EXPECT_EQ(OnDisk(early), "e") << "its content was synced";
    }
    if (OnDisk(kept)) {
      EXPECT_EQ(OnDisk(kept), "k");
    }
    seen.insert({OnDisk(early).has_value(), OnDisk(kept).has_value()});
  }
  EXPECT_EQ(seen.size(), 4u) << "each unsynced change is kept or lost on its own";
}

TEST(PowerCutVfsTest, NothingReachesTheDiskBetweenTheCutAndTheRestore) {
  auto vfs = testing::InstallPowerCutVfs();
  ASSERT_TRUE(vfs);
  testing::TempDir dir;
  const std::string path = dir.Join("data.db"), other = dir.Join("other.db");
  Put(path, "oooo");
  Put(other, "t");
  {
    RawFile f(path, SQLITE_OPEN_MAIN_DB);
    ASSERT_EQ(f.rc(), SQLITE_OK);
    const uint64_t start = vfs->Steps();
    vfs->CutBefore(2, Loss::kUnsynced);
    ASSERT_EQ(f.Write(0, "A"), SQLITE_OK) << "the first step runs";
    EXPECT_FALSE(vfs->Off());
    EXPECT_EQ(f.Write(1, "B"), SQLITE_IOERR_WRITE) << "the second meets the cut";
    EXPECT_TRUE(vfs->Off());
    EXPECT_EQ(f.Sync(), SQLITE_IOERR_FSYNC);
    EXPECT_EQ(Delete(other, true), SQLITE_IOERR_DELETE);
    EXPECT_EQ(vfs->Steps() - start, 1u) << "refused steps are not counted";
    EXPECT_EQ(OnDisk(path), "Aooo") << "the real file keeps what was written before the cut";
    EXPECT_EQ(OnDisk(other), "t");
    RawFile refused(dir.Join("new.db"), SQLITE_OPEN_MAIN_DB);
    EXPECT_EQ(refused.rc(), SQLITE_CANTOPEN);
    EXPECT_FALSE(OnDisk(dir.Join("new.db"))) << "a dead machine creates no file";
    EXPECT_FALSE(vfs->Restore()) << "a tracked file is still open";
  }
  ASSERT_TRUE(testing::Restored(*vfs));
  EXPECT_EQ(OnDisk(path), "oooo") << "the unsynced write is lost";
  EXPECT_EQ(OnDisk(other), "t");
  EXPECT_FALSE(vfs->Restore()) << "the power is on again";
  RawFile again(path, SQLITE_OPEN_MAIN_DB);
  ASSERT_EQ(again.rc(), SQLITE_OK);
  EXPECT_EQ(again.Write(0, "C"), SQLITE_OK);
  EXPECT_EQ(again.Sync(), SQLITE_OK);
}

}  // namespace
}  // namespace sc
