// A disk for tests that loses, at a power cut, whatever was never made
// durable.
//
// `PowerCutVfs` is a SQLite VFS over the process's default one (whatever
// its name: "unix" here, "win32" on Windows). While it is installed it is
// the default, so every database the process opens, the store's included,
// goes through it. Every call but the syncs is passed to the wrapped VFS,
// so the files on disk stay what the program wrote (the real disk never
// loses its power, so its syncs would only cost time); beside them the VFS
// keeps what a disk that lost its power would be sure to hold:
//   - a file's content is durable as of its last sync; writes and
//     truncations since then are pending;
//   - a file's existence is durable only once its folder has been synced:
//     a file created or deleted since then may or may not be there. The
//     folder is synced where SQLite's unix VFS syncs it: after a delete
//     whose caller asks for it (xDelete's `syncDir`), and at the first sync
//     of a journal or WAL file that the open has just created (after the
//     file's own data). Nothing else syncs a folder, on any platform.
//   - a file that the VFS meets for the first time (made before it was
//     installed, or by other means) is durable as it stands then.
//
// `Cut` (or `CutBefore`, for a cut in the middle of an operation) takes
// the power: from then on every write, truncation, sync, delete and read
// of the tracked files fails with an I/O error and changes nothing, and
// opening one fails, so the program sees no more than a dead machine
// would. The loss chooses what the disk kept of the pending changes.
// `Restore`, once the program has closed every file (closing a database
// after a cut is allowed and harmless), writes that state to the real
// files and turns the power on again: the next open (in this process or in
// a fresh one) sees the disk after the cut, with any hot journal that the
// cut left behind.
//
// Tracked files: main databases, journals and WAL files; temporary files
// (no name, or deleted on close) are only passed through.
//
// Concurrency: all calls are safe from any thread; one lock serialises the
// VFS's calls on tracked files. One instance at a time per process;
// install it before opening the databases it should see, and close them
// before it goes away.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sc::testing {

class PowerCutVfs {
 public:
  // What the disk kept, at the cut, of the changes made since the last
  // syncs.
  enum class Loss {
    // Nothing: every file holds its synced content, every folder its
    // synced entries.
    kUnsynced,
    // A seeded draw: each pending write or truncation reached the disk or
    // not (in order, later ones over earlier ones), and each file whose
    // creation or deletion was not yet durable is in either state.
    kSomeUnsynced,
    // Each file's pending writes reached the disk in order except the
    // last, which is torn: only a seeded number of its leading 512-byte
    // sectors arrived (possibly none). Folders keep their synced entries.
    kTornLast,
  };

  // Registers the VFS over the present default and makes it the default.
  static Result<std::unique_ptr<PowerCutVfs>> Install();
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;
  // Makes the wrapped VFS the default again and unregisters this one.
  ~PowerCutVfs();

  // Takes the power now.
  void Cut(Loss loss, uint64_t seed = 0);
  // Takes the power just before the `step`th write, truncation, sync or
  // delete of a tracked file from now (1: the next one). The call that
  // meets the cut fails as every later one does.
  void CutBefore(uint64_t step, Loss loss, uint64_t seed = 0);
  bool Off() const;
  // Writes, truncations, syncs and deletes of tracked files since the
  // installation, the ones refused after a cut not counted: tells a test
  // how many steps an operation takes.
  uint64_t Steps() const;

  // Puts on disk what the cut left and turns the power on. Fails, changing
  // nothing, while the power is on or a tracked file is still open.
  Status Restore();

 private:
  struct Change {
    int64_t offset;
    std::string bytes;  // a write; a truncation when `truncate`
    bool truncate = false;
  };
  // One file's content, as it lives under one name or after its deletion.
  struct Node {
    std::string durable;           // as of the last sync
    std::vector<Change> pending;   // since then, in order
    bool syncsFolder = false;      // just created as a journal: its first sync syncs the folder
  };
  struct Entry {
    std::shared_ptr<Node> live;     // what the name holds now; null: absent
    std::shared_ptr<Node> durable;  // what it holds for certain; null: absent
  };
  struct File;

  PowerCutVfs(sqlite3_vfs* wrapped);

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags);
  static int Delete(sqlite3_vfs* vfs, const char* name, int syncDir);
  static int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out);
  static int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out);
  static void* DlOpen(sqlite3_vfs* vfs, const char* name);
  static void DlError(sqlite3_vfs* vfs, int n, char* out);
  static void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void);
  static void DlClose(sqlite3_vfs* vfs, void* handle);
  static int Randomness(sqlite3_vfs* vfs, int n, char* out);
  static int Sleep(sqlite3_vfs* vfs, int microseconds);
  static int CurrentTime(sqlite3_vfs* vfs, double* out);
  static int GetLastError(sqlite3_vfs* vfs, int n, char* out);
  static int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out);

  static int Close(sqlite3_file* file);
  static int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset);
  static int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset);
  static int Truncate(sqlite3_file* file, sqlite3_int64 size);
  static int Sync(sqlite3_file* file, int flags);
  static int FileSize(sqlite3_file* file, sqlite3_int64* size);
  static int Lock(sqlite3_file* file, int level);
  static int Unlock(sqlite3_file* file, int level);
  static int CheckReservedLock(sqlite3_file* file, int* out);
  static int FileControl(sqlite3_file* file, int op, void* arg);
  static int SectorSize(sqlite3_file* file);
  static int DeviceCharacteristics(sqlite3_file* file);
  static int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out);
  static int ShmLock(sqlite3_file* file, int offset, int n, int flags);
  static void ShmBarrier(sqlite3_file* file);
  static int ShmUnmap(sqlite3_file* file, int deleteFlag);

  static PowerCutVfs& Of(sqlite3_vfs* vfs) { return *static_cast<PowerCutVfs*>(vfs->pAppData); }
  static const sqlite3_io_methods kMethods;

  // The entry of `path`, made on first sight from the file on disk. With mu_.
  Entry& entry(const std::string& path);
  // Counts one step; false when the power is (now) off. With mu_.
  bool step();
  // Makes durable every entry of the folder holding `path`. With mu_.
  void syncFolder(const std::string& path);
  void cut(Loss loss, uint64_t seed);  // with mu_

  sqlite3_vfs vfs_{};
  sqlite3_vfs* const wrapped_;

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  int openFiles_ = 0;                     // guarded by mu_: tracked files open
  uint64_t steps_ = 0;                    // guarded by mu_
  bool off_ = false;                      // guarded by mu_
  // guarded by mu_: the step before which the power goes, with its loss
  std::optional<uint64_t> cutAt_;
  Loss cutLoss_ = Loss::kUnsynced;
  uint64_t cutSeed_ = 0;
  // guarded by mu_: what each tracked name holds after the cut (nullopt:
  // absent), set by the cut and written by `Restore`
  std::map<std::string, std::optional<std::string>> afterCut_;
};

}  // namespace sc::testing
