// A disk that fills up on demand, for the store tests.
//
// `FullDisk` registers, for its lifetime, a VFS that wraps the default one
// and becomes the default, so that every connection opened meanwhile (the
// store's own included) goes through it. When armed it refuses, with
// SQLITE_FULL, a write that would extend a database or rollback-journal
// file: exactly what a disk without free blocks does (overwriting blocks
// that exist still succeeds, so SQLite can roll a transaction back).
//
// Refusals are counted per kind of file: `Refuse(kind, n)` refuses the next
// n growing writes, `Refuse(kind, kUntilCleared)` every one until `Clear`.
// The counters are atomics and may be armed from any thread, e.g. from the
// store's time source, which the store calls right before it writes the
// statistics of an operation.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

namespace sc::testing {

class FullDisk {
 public:
  enum Kind { kDatabase, kJournal };
  static constexpr int kUntilCleared = -1;

  FullDisk() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "sc-full-disk";
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    vfs_.pNext = nullptr;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~FullDisk() { sqlite3_vfs_unregister(&vfs_); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void Refuse(Kind kind, int n) { refusals_[kind] = n; }
  void Clear() {
    refusals_[kDatabase] = 0;
    refusals_[kJournal] = 0;
  }
  // Growing writes refused so far.
  int Refused() const { return refused_; }

 private:
  struct File {
    sqlite3_file base;
    FullDisk* disk;
    int kind;  // kDatabase, kJournal, or -1 for files never refused
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  bool TakeRefusal(int kind) {
    if (kind < 0) return false;
    int n = refusals_[kind].load();
    while (n != 0) {
      if (n == kUntilCleared) {
        ++refused_;
        return true;
      }
      if (refusals_[kind].compare_exchange_weak(n, n - 1)) {
        ++refused_;
        return true;
      }
    }
    return false;
  }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* disk = static_cast<FullDisk*>(vfs->pAppData);
    auto* f = reinterpret_cast<File*>(file);
    std::memset(f, 0, sizeof(File));
    f->disk = disk;
    f->kind = (flags & SQLITE_OPEN_MAIN_DB) ? kDatabase : (flags & SQLITE_OPEN_MAIN_JOURNAL) ? kJournal : -1;
    const int rc = disk->real_->xOpen(disk->real_, name, f->real(), flags, outFlags);
    f->base.pMethods = f->real()->pMethods ? &kMethods : nullptr;
    return rc;
  }

  static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real(); }

  static int Close(sqlite3_file* file) { return Real(file)->pMethods->xClose(Real(file)); }
  static int Read(sqlite3_file* file, void* buf, int n, sqlite3_int64 offset) {
    return Real(file)->pMethods->xRead(Real(file), buf, n, offset);
  }
  static int Write(sqlite3_file* file, const void* buf, int n, sqlite3_int64 offset) {
    auto* f = reinterpret_cast<File*>(file);
    sqlite3_int64 size = 0;
    if (f->kind >= 0 && Real(file)->pMethods->xFileSize(Real(file), &size) == SQLITE_OK && offset + n > size &&
        f->disk->TakeRefusal(f->kind))
      return SQLITE_FULL;
    return Real(file)->pMethods->xWrite(Real(file), buf, n, offset);
  }
  static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    return Real(file)->pMethods->xTruncate(Real(file), size);
  }
  static int Sync(sqlite3_file* file, int flags) { return Real(file)->pMethods->xSync(Real(file), flags); }
  static int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    return Real(file)->pMethods->xFileSize(Real(file), size);
  }
  static int Lock(sqlite3_file* file, int level) { return Real(file)->pMethods->xLock(Real(file), level); }
  static int Unlock(sqlite3_file* file, int level) { return Real(file)->pMethods->xUnlock(Real(file), level); }
  static int CheckReservedLock(sqlite3_file* file, int* out) {
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
  }
  static int FileControl(sqlite3_file* file, int op, void* arg) {
    return Real(file)->pMethods->xFileControl(Real(file), op, arg);
  }
  static int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
  static int DeviceCharacteristics(sqlite3_file* file) {
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
  }

  // Version 1: no shared memory (the store uses a rollback journal) and no
  // memory mapping.
  static constexpr sqlite3_io_methods kMethods = {
      1,     &Close,       &Read,        &Write,         &Truncate,   &Sync, &FileSize, &Lock, &Unlock,
      &CheckReservedLock, &FileControl, &SectorSize, &DeviceCharacteristics,
  };

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  std::atomic<int> refusals_[2] = {0, 0};
  std::atomic<int> refused_{0};
};

}  // namespace sc::testing
