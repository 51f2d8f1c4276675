/*
 * Keeps, beside the real files, an in-memory model of what a disk would hold after a power loss.
 * Open ties a file to the Entry of its name; Write, Truncate and Delete change the real file first
 * and record the change only if that succeeded, and Sync folds a node's pending changes into its
 * durable content. cut works out from the model what each name holds afterwards, and Restore
 * writes that to disk once the tracked files are closed. The model, the step count and the power
 * state share mu_.
 */
#include "testing/power_cut_vfs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string_view>

namespace sc::testing {

namespace {

constexpr const char* kName = "power-cut";
constexpr size_t kSector = 512;
constexpr int kTrackedTypes = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;
// Files whose first sync after their creation also syncs their folder.
constexpr int kJournalTypes = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;

// Accepts both separators, so Windows paths work too. The result is a view into `path`:
// "/t/a.db-wal" gives "/t", and a bare name gives an empty view.
std::string_view Folder(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Opening at the end makes tellg the file's size. An empty file gives an empty string, so nullopt
// means only that the file could not be opened or read.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) return std::nullopt;
  return bytes;
}

// Replays one change. A write beyond the end fills the gap with zeros: 10 bytes at offset 4096 on
// a 100-byte content make it 4106 bytes long. For a truncation, `offset` is the new size.
void Apply(std::string& content, int64_t offset, std::string_view bytes, bool truncate) {
  const auto at = static_cast<size_t>(offset);
  if (truncate) {
    content.resize(at);
    return;
  }
  if (content.size() < at + bytes.size()) content.resize(at + bytes.size());
  std::memcpy(content.data() + at, bytes.data(), bytes.size());
}

}  // namespace

// The VFS's file. The wrapped VFS's file follows it in the same allocation,
// at `RealOffset()`.
struct PowerCutVfs::File {
  // Must stay the first member: SQLite hands back a pointer to it, which `Of` casts to the whole
  // File.
  sqlite3_file base{};
  PowerCutVfs* owner = nullptr;
  bool tracked = false;
  std::string path;
  // Shared with the Entry, so a handle still open after its file's deletion keeps recording into
  // the old node. Null for untracked files.
  std::shared_ptr<Node> node;

  // Rounds the size up to the strictest alignment, so that the wrapped file is aligned: a 72-byte
  // File with an alignment of 16 gives 80.
  static constexpr size_t RealOffset() {
    constexpr size_t align = alignof(std::max_align_t);
    return (sizeof(File) + align - 1) / align * align;
  }
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + RealOffset()); }
  static File& Of(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }
};

// Version 2 ends at the shared-memory methods. SQLite therefore never uses the last two, xFetch
// and xUnfetch, for memory-mapped pages, and its page reads go through Read, which can refuse them
// after a cut.
const sqlite3_io_methods PowerCutVfs::kMethods = {
    2,
    &PowerCutVfs::Close,
    &PowerCutVfs::Read,
    &PowerCutVfs::Write,
    &PowerCutVfs::Truncate,
    &PowerCutVfs::Sync,
    &PowerCutVfs::FileSize,
    &PowerCutVfs::Lock,
    &PowerCutVfs::Unlock,
    &PowerCutVfs::CheckReservedLock,
    &PowerCutVfs::FileControl,
    &PowerCutVfs::SectorSize,
    &PowerCutVfs::DeviceCharacteristics,
    &PowerCutVfs::ShmMap,
    &PowerCutVfs::ShmLock,
    &PowerCutVfs::ShmBarrier,
    &PowerCutVfs::ShmUnmap,
    nullptr,
    nullptr,
};

Result<std::unique_ptr<PowerCutVfs>> PowerCutVfs::Install() {
  if (sqlite3_initialize() != SQLITE_OK) return Fail("sqlite3_initialize failed");
  sqlite3_vfs* wrapped = sqlite3_vfs_find(nullptr);
  if (!wrapped) return Fail("no default VFS");
  // Wrapping an instance of this class would register two VFSes under one name and model each
  // change twice.
  if (std::string_view(wrapped->zName) == kName) return Fail("the power-cut VFS is installed already");
  // Version 2 brings xCurrentTimeInt64, which CurrentTimeInt64 calls without a null check.
  if (wrapped->iVersion < 2) return Fail("the default VFS is too old to wrap");
  std::unique_ptr<PowerCutVfs> vfs(new PowerCutVfs(wrapped));
  if (const int rc = sqlite3_vfs_register(&vfs->vfs_, 1); rc != SQLITE_OK)
    return Fail(fmt::format("register the power-cut VFS: {}", sqlite3_errstr(rc)));
  return vfs;
}

PowerCutVfs::PowerCutVfs(sqlite3_vfs* wrapped) : wrapped_(wrapped) {
  vfs_.iVersion = 2;
  // SQLite allocates this many bytes for each open file: room for the File, its padding and the
  // wrapped VFS's own file.
  vfs_.szOsFile = static_cast<int>(File::RealOffset()) + wrapped->szOsFile;
  vfs_.mxPathname = wrapped->mxPathname;
  vfs_.zName = kName;
  // `Of` finds the instance again through this pointer in every static callback.
  vfs_.pAppData = this;
  vfs_.xOpen = &Open;
  vfs_.xDelete = &Delete;
  vfs_.xAccess = &Access;
  vfs_.xFullPathname = &FullPathname;
  vfs_.xDlOpen = &DlOpen;
  vfs_.xDlError = &DlError;
  vfs_.xDlSym = &DlSym;
  vfs_.xDlClose = &DlClose;
  vfs_.xRandomness = &Randomness;
  vfs_.xSleep = &Sleep;
  vfs_.xCurrentTime = &CurrentTime;
  vfs_.xGetLastError = &GetLastError;
  vfs_.xCurrentTimeInt64 = &CurrentTimeInt64;
}

PowerCutVfs::~PowerCutVfs() {
  // Registering a VFS that is registered already only changes whether it is the default.
  sqlite3_vfs_register(wrapped_, 1);
  sqlite3_vfs_unregister(&vfs_);
}

void PowerCutVfs::Cut(Loss loss, uint64_t seed) {
  std::lock_guard lock(mu_);
  // A second cut is ignored, so the state left by the first stays what Restore writes.
  if (!off_) cut(loss, seed);
}

void PowerCutVfs::CutBefore(uint64_t step, Loss loss, uint64_t seed) {
  std::lock_guard lock(mu_);
  if (off_) return;
  if (step == 0) {
    cut(loss, seed);
    return;
  }
  // Stored as an absolute step number: with 7 steps done, step 1 gives 8, which the next call to
  // step() meets. A later CutBefore replaces a cut still waiting.
  cutAt_ = steps_ + step;
  cutLoss_ = loss;
  cutSeed_ = seed;
}

bool PowerCutVfs::Off() const {
  std::lock_guard lock(mu_);
  return off_;
}

uint64_t PowerCutVfs::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

Status PowerCutVfs::Restore() {
  std::lock_guard lock(mu_);
  if (!off_) return Fail("the power is on");
  // An open File holds a node that would no longer belong to any Entry once entries_ is cleared
  // below.
  if (openFiles_ > 0) return Fail(fmt::format("{} files are still open", openFiles_));
  // A failure inside this loop returns with the power still off and afterCut_ intact, so Restore
  // can be called again.
  for (const auto& [path, content] : afterCut_) {
    std::error_code ec;
    // A folder removed since (a test's temporary one) has nothing to restore.
    if (!std::filesystem::is_directory(std::filesystem::path(path).parent_path(), ec)) continue;
    // Removing a name that is absent already sets no error.
    if (!content) {
      std::filesystem::remove(path, ec);
      if (ec) return Fail(fmt::format("remove {}: {}", path, ec.message()));
      continue;
    }
    // A missing file reads as nullopt, which differs from any content, even an empty one, so it is
    // written below.
    if (ReadFile(path) == *content) continue;
    // Written in place and then cut to size: a file truncated to nothing
    // and rewritten is flushed on close by some file systems (ext4), which
    // would cost a disk flush per restored file.
    if (!std::filesystem::exists(path, ec)) std::ofstream(path, std::ios::binary);
    // Opening for both input and output keeps the old bytes but requires the file to exist, hence
    // the creation just before.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(content->data(), static_cast<std::streamsize>(content->size()));
    // Closing flushes the buffer, so the check that follows also catches a write that failed only
    // then.
    out.close();
    if (!out) return Fail(fmt::format("write {}", path));
    std::filesystem::resize_file(path, content->size(), ec);
    if (ec) return Fail(fmt::format("resize {}: {}", path, ec.message()));
  }
  // With entries_ empty, the next open takes the restored files as its new durable baseline. The
  // step count carries on.
  afterCut_.clear();
  entries_.clear();
  cutAt_.reset();
  off_ = false;
  return Ok();
}

// Must run before the wrapped VFS touches the path, as the first sight of a file sets its
// baseline. One node then serves as both live and durable; for an absent file both are null. A
// file that cannot be read counts as empty. The reference outlives later insertions, since a
// std::map does not move its elements.
PowerCutVfs::Entry& PowerCutVfs::entry(const std::string& path) {
  auto it = entries_.find(path);
  if (it != entries_.end()) return it->second;
  Entry e;
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    auto node = std::make_shared<Node>();
    node->durable = ReadFile(path).value_or("");
    e.live = e.durable = std::move(node);
  }
  return entries_.emplace(path, std::move(e)).first->second;
}

bool PowerCutVfs::step() {
  if (off_) return false;
  // After CutBefore(3) on a fresh instance, two calls pass and the third finds 2 + 1 == 3: the
  // power goes and steps_ stays at 2.
  if (cutAt_ && steps_ + 1 == *cutAt_) {
    cut(cutLoss_, cutSeed_);
    return false;
  }
  ++steps_;
  return true;
}

// Covers creations and deletions of every known name in the folder, not just `path`. It settles
// only which node a name holds: a file created but never synced itself becomes durable with empty
// content.
void PowerCutVfs::syncFolder(const std::string& path) {
  const std::string_view folder = Folder(path);
  for (auto& [name, e] : entries_) {
    if (Folder(name) == folder) e.durable = e.live;
  }
}

void PowerCutVfs::cut(Loss loss, uint64_t seed) {
  off_ = true;
  cutAt_.reset();
  afterCut_.clear();
  // The map is walked in name order, so the same model and seed always give the same draws.
  std::mt19937_64 draw(seed);
  auto coin = [&] { return (draw() & 1) != 0; };
  for (const auto& [path, e] : entries_) {
    std::shared_ptr<Node> node = e.durable;
    // The live node may be null here, which means that an unsynced deletion reached the disk. The
    // coin is drawn only where the two states differ.
    if (loss == Loss::kSomeUnsynced && e.live != e.durable && coin()) node = e.live;
    if (!node) {
      afterCut_[path] = std::nullopt;
      continue;
    }
    // Works on a copy, leaving the node's own durable content as it was.
    std::string content = node->durable;
    const auto& pending = node->pending;
    switch (loss) {
      case Loss::kUnsynced:
        break;
      case Loss::kSomeUnsynced:
        for (const Change& c : pending) {
          // A skipped write that later writes reach past leaves a hole of zeros, or the older
          // bytes where the file already had some.
          if (coin()) Apply(content, c.offset, c.bytes, c.truncate);
        }
        break;
      case Loss::kTornLast:
        for (size_t i = 0; i < pending.size(); ++i) {
          const Change& c = pending[i];
          // Every change but the last is applied whole. A last change that is a truncation is
          // dropped entirely, as it has no sectors to tear.
          if (i + 1 < pending.size()) {
            Apply(content, c.offset, c.bytes, c.truncate);
          } else if (!c.truncate && !c.bytes.empty()) {
            // Rounds up, and the remainder is below `sectors`, so the last sector is always lost:
            // a 4096-byte write has 8 sectors and keeps 0 to 3584 bytes, and a 100-byte write
            // keeps none.
            const uint64_t sectors = (c.bytes.size() + kSector - 1) / kSector;
            const size_t kept = std::min(c.bytes.size(), static_cast<size_t>(draw() % sectors * kSector));
            Apply(content, c.offset, std::string_view(c.bytes).substr(0, kept), false);
          }
        }
        break;
    }
    afterCut_[path] = std::move(content);
  }
}

// ---- the VFS ----

int PowerCutVfs::Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  PowerCutVfs& self = Of(vfs);
  // SQLite owns the memory, so the File is constructed in place, and its destructor has to be
  // called by hand in `fail` or in Close.
  File* f = new (file) File();
  f->owner = &self;
  sqlite3_file* real = f->real();
  // Zeroed so that pMethods is null unless the wrapped open sets it; `fail` and Close test it to
  // know whether there is a file to close.
  std::memset(real, 0, static_cast<size_t>(self.wrapped_->szOsFile));
  // SQLite calls xClose after a failed open only when pMethods is set. Clearing it here means that
  // the cleanup has to be complete, the wrapped file included.
  auto fail = [&](int rc) {
    if (real->pMethods) real->pMethods->xClose(real);
    f->~File();
    file->pMethods = nullptr;
    return rc;
  };
  f->tracked = name && !(flags & SQLITE_OPEN_DELETEONCLOSE) && (flags & kTrackedTypes);
  if (!f->tracked) {
    const int rc = self.wrapped_->xOpen(self.wrapped_, name, real, flags, outFlags);
    if (rc != SQLITE_OK) return fail(rc);
    f->base.pMethods = &kMethods;
    return rc;
  }
  std::lock_guard lock(self.mu_);
  // Opening is refused after a cut but is not counted as a step.
  if (self.off_) return fail(SQLITE_CANTOPEN);
  f->path = name;
  // Looked up before the wrapped open, which may create the file; otherwise a new file would pass
  // for one that was already durable.
  Entry& e = self.entry(f->path);
  const int rc = self.wrapped_->xOpen(self.wrapped_, name, real, flags, outFlags);
  if (rc != SQLITE_OK) return fail(rc);
  // Only `live` is set: the name stays absent in the durable state until its folder is synced. A
  // new main database does not sync the folder itself, so its name becomes durable with the first
  // sync of a new journal beside it or with a delete that asks for a folder sync.
  if (!e.live) {  // this open created the file
    e.live = std::make_shared<Node>();
    e.live->syncsFolder = (flags & kJournalTypes) != 0;
  }
  f->node = e.live;
  ++self.openFiles_;
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int PowerCutVfs::Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  PowerCutVfs& self = Of(vfs);
  std::lock_guard lock(self.mu_);
  // The step is counted before the wrapped call, so a delete that then fails there still counts.
  if (!self.step()) return SQLITE_IOERR_DELETE;
  const std::string path = name;
  Entry& e = self.entry(path);
  const int rc = self.wrapped_->xDelete(self.wrapped_, name, 0);  // the folder's sync is the model's
  if (rc == SQLITE_OK) {
    // `durable` keeps the old node, so a cut before the folder's sync can bring the file back.
    e.live = nullptr;
    if (syncDir) self.syncFolder(path);
  }
  return rc;
}

// Answers from the real disk, even after a cut, and takes neither the lock nor a step.
int PowerCutVfs::Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  return w->xAccess(w, name, flags, out);
}

int PowerCutVfs::FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  return w->xFullPathname(w, name, n, out);
}

// A VFS may leave out the extension-loading hooks, so these forwarders check for null before
// calling.
void* PowerCutVfs::DlOpen(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  return w->xDlOpen ? w->xDlOpen(w, name) : nullptr;
}

void PowerCutVfs::DlError(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  if (w->xDlError) w->xDlError(w, n, out);
}

void (*PowerCutVfs::DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  return w->xDlSym ? w->xDlSym(w, handle, symbol) : nullptr;
}

void PowerCutVfs::DlClose(sqlite3_vfs* vfs, void* handle) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  if (w->xDlClose) w->xDlClose(w, handle);
}

int PowerCutVfs::Randomness(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  return w->xRandomness(w, n, out);
}

int PowerCutVfs::Sleep(sqlite3_vfs* vfs, int microseconds) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  return w->xSleep(w, microseconds);
}

int PowerCutVfs::CurrentTime(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  return w->xCurrentTime(w, out);
}

int PowerCutVfs::GetLastError(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  return w->xGetLastError ? w->xGetLastError(w, n, out) : 0;
}

int PowerCutVfs::CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* w = Of(vfs).wrapped_;
  return w->xCurrentTimeInt64(w, out);
}

// ---- files ----

int PowerCutVfs::Close(sqlite3_file* file) {
  File& f = File::Of(file);
  sqlite3_file* real = f.real();
  const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  // The count drops only after the wrapped file is closed, so Restore cannot start rewriting files
  // that are still open there. Closing also works after a cut.
  if (f.tracked) {
    std::lock_guard lock(f.owner->mu_);
    --f.owner->openFiles_;
  }
  f.~File();
  return rc;
}

int PowerCutVfs::Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  File& f = File::Of(file);
  if (f.tracked) {
    // The lock covers only the power check. The bytes come from the real file, which holds the
    // pending writes as well, as a running system would see them.
    std::lock_guard lock(f.owner->mu_);
    if (f.owner->off_) return SQLITE_IOERR_READ;
  }
  sqlite3_file* real = f.real();
  return real->pMethods->xRead(real, buffer, amount, offset);
}

int PowerCutVfs::Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  File& f = File::Of(file);
  sqlite3_file* real = f.real();
  if (!f.tracked) return real->pMethods->xWrite(real, buffer, amount, offset);
  std::lock_guard lock(f.owner->mu_);
  // Asked before the wrapped write, so the call that meets the cut changes neither the disk nor
  // the model.
  if (!f.owner->step()) return SQLITE_IOERR_WRITE;
  // The lock is held across both the real write and its record, so `pending` has the order in
  // which the writes reached the file.
  const int rc = real->pMethods->xWrite(real, buffer, amount, offset);
  if (rc == SQLITE_OK)
    f.node->pending.push_back({offset, std::string(static_cast<const char*>(buffer), static_cast<size_t>(amount))});
  return rc;
}

int PowerCutVfs::Truncate(sqlite3_file* file, sqlite3_int64 size) {
  File& f = File::Of(file);
  sqlite3_file* real = f.real();
  if (!f.tracked) return real->pMethods->xTruncate(real, size);
  std::lock_guard lock(f.owner->mu_);
  if (!f.owner->step()) return SQLITE_IOERR_TRUNCATE;
  const int rc = real->pMethods->xTruncate(real, size);
  // The offset field carries the new size.
  if (rc == SQLITE_OK) f.node->pending.push_back({size, {}, true});
  return rc;
}

int PowerCutVfs::Sync(sqlite3_file* file, int flags) {
  File& f = File::Of(file);
  sqlite3_file* real = f.real();
  if (!f.tracked) return real->pMethods->xSync(real, flags);
  std::lock_guard lock(f.owner->mu_);
  if (!f.owner->step()) return SQLITE_IOERR_FSYNC;
  // The real disk never loses its power: its sync would only cost time.
  Node& node = *f.node;
  // Pending changes belong to the node, not the handle, so a sync through one handle also makes
  // durable what another handle on the same file wrote.
  for (const Change& c : node.pending) Apply(node.durable, c.offset, c.bytes, c.truncate);
  node.pending.clear();
  // Done once per created journal, and after its data: a cut never finds the name durable through
  // this sync while the content is not.
  if (node.syncsFolder) {
    node.syncsFolder = false;
    f.owner->syncFolder(f.path);
  }
  return SQLITE_OK;
}

int PowerCutVfs::FileSize(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = File::Of(file).real();
  return real->pMethods->xFileSize(real, size);
}

// Locks pass through even after a cut, so connections can still release them while closing.
int PowerCutVfs::Lock(sqlite3_file* file, int level) {
  sqlite3_file* real = File::Of(file).real();
  return real->pMethods->xLock(real, level);
}

int PowerCutVfs::Unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = File::Of(file).real();
  return real->pMethods->xUnlock(real, level);
}

int PowerCutVfs::CheckReservedLock(sqlite3_file* file, int* out) {
  sqlite3_file* real = File::Of(file).real();
  return real->pMethods->xCheckReservedLock(real, out);
}

int PowerCutVfs::FileControl(sqlite3_file* file, int op, void* arg) {
  File& f = File::Of(file);
  // Size hints and chunk sizes let the wrapped VFS grow a file outside
  // xWrite and xTruncate, which the model would not see; both are hints.
  if (f.tracked && (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE)) return SQLITE_OK;
  sqlite3_file* real = f.real();
  return real->pMethods->xFileControl(real, op, arg);
}

int PowerCutVfs::SectorSize(sqlite3_file* file) {
  sqlite3_file* real = File::Of(file).real();
  return real->pMethods->xSectorSize(real);
}

int PowerCutVfs::DeviceCharacteristics(sqlite3_file* file) {
  File& f = File::Of(file);
  sqlite3_file* real = f.real();
  const int wrapped = real->pMethods->xDeviceCharacteristics(real);
  // A tracked file promises only what the model keeps: a write never
  // changes bytes outside its range, even when torn; nothing is atomic or
  // ordered.
  return f.tracked ? wrapped & (SQLITE_IOCAP_POWERSAFE_OVERWRITE | SQLITE_IOCAP_UNDELETABLE_WHEN_OPEN) : wrapped;
}

// Shared memory is left to the wrapped VFS and stays outside the model: no steps and no pending
// changes. Older wrapped files may lack these methods, hence the version test ahead of each use.
int PowerCutVfs::ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = File::Of(file).real();
  if (real->pMethods->iVersion < 2 || !real->pMethods->xShmMap) return SQLITE_IOERR_SHMMAP;
  return real->pMethods->xShmMap(real, region, size, extend, out);
}

int PowerCutVfs::ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = File::Of(file).real();
  if (real->pMethods->iVersion < 2 || !real->pMethods->xShmLock) return SQLITE_IOERR_SHMLOCK;
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void PowerCutVfs::ShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = File::Of(file).real();
  if (real->pMethods->iVersion >= 2 && real->pMethods->xShmBarrier) real->pMethods->xShmBarrier(real);
}

int PowerCutVfs::ShmUnmap(sqlite3_file* file, int deleteFlag) {
  sqlite3_file* real = File::Of(file).real();
  // Succeeds where there is no such method, as ShmMap cannot have mapped anything then.
  if (real->pMethods->iVersion < 2 || !real->pMethods->xShmUnmap) return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, deleteFlag);
}

}  // namespace sc::testing
