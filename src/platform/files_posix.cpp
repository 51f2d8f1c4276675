/*
 * Carries out single file and folder steps with POSIX calls and turns errno into an `Error`.
 * `CreateNew` and `OpenRead` hand out a descriptor as a `Handle`; the read, write, sync and
 * describe steps work on it until the caller gives it to `Close`. The functions outside `fs` take
 * a path alone and leave nothing open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace sc {

namespace fs {

// Follows links: a link to a folder counts as a folder, and a link whose target is gone counts as
// missing. ENOTDIR, from a file in the middle of the path, is an error and not `kMissing`.
Result<Kind> KindOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Kind::kDirectory : Kind::kOther;
  if (errno == ENOENT) return Kind::kMissing;
  return Fail(SystemError(fmt::format("stat {}", path), errno));
}

Status MakeDirectory(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return Fail(SystemError(fmt::format("mkdir {}", path), errno));
  return Ok();
}

Status SyncFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError(fmt::format("open folder {}", path), errno));
  const int synced = ::fsync(fd);
  // Saved before `close`, which may overwrite errno and hide why the sync failed.
  const int err = errno;
  ::close(fd);
  if (synced != 0) return Fail(SystemError(fmt::format("sync folder {}", path), err));
  return Ok();
}

Result<Handle> CreateNew(const std::string& path) {
  // Mode 0600: the file holds the program's own data, for its user alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return Handle{fd};
  // O_EXCL checks and creates in one step and refuses a dangling link too. The separate error lets
  // a caller tell a taken name from other failures.
  if (errno == EEXIST) return Fail(errExists);
  return Fail(SystemError("", errno));
}

// One call may write only part of `data`, so the caller goes on from the count returned. EINTR
// means that nothing was written yet, so the same call is repeated.
Result<size_t> WriteSome(Handle h, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(h), data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SystemError("", errno));
  }
}

Status Sync(Handle h) {
  if (::fsync(static_cast<int>(h)) != 0) return Fail(SystemError("", errno));
  return Ok();
}

Status Close(Handle h) {
  if (::close(static_cast<int>(h)) != 0) return Fail(SystemError("", errno));
  return Ok();
}

Status MakeNewDirectory(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return Ok();
  if (errno == EEXIST) return Fail(errExists);
  return Fail(SystemError("", errno));
}

Result<Handle> OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("", errno));
  return Handle{fd};
}

Result<size_t> ReadSome(Handle h, char* out, size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(h), out, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(SystemError("", errno));
  }
}

// Asks the descriptor, so renaming the path meanwhile cannot change the answer.
Result<PathInfo> Describe(Handle h) {
  struct stat st {};
  if (::fstat(static_cast<int>(h), &st) != 0) return Fail(SystemError("", errno));
  PathInfo info;
  info.kind = S_ISREG(st.st_mode) ? EntryKind::kRegular : S_ISDIR(st.st_mode) ? EntryKind::kDirectory : EntryKind::kOther;
  info.size = static_cast<uint64_t>(st.st_size);
  return info;
}

Status RemoveEntry(const std::string& path) {
  struct stat st {};
  int failed = ::lstat(path.c_str(), &st);
  // Since `lstat` does not follow links, a link to a folder goes to `unlink` and its target stays.
  // `rmdir` refuses a folder that still has entries, so those must be removed first.
  if (failed == 0) failed = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (failed == 0) return Ok();
  const Error err = SystemError("", errno);
  if (errno == ENOENT) return Fail(Error::Wrap(err.text(), errNotExist));
  return Fail(err);
}

}  // namespace fs

Status TouchFile(const std::string& path, uint32_t mode) {
  // `mode` counts only when the file is created, and the umask narrows it. Without O_TRUNC
  // existing content stays.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(SystemError(fmt::format("open {}", path), errno));
  if (::close(fd) != 0) return Fail(SystemError(fmt::format("close {}", path), errno));
  return Ok();
}

Status SetFileMode(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
    return Fail(SystemError(fmt::format("chmod {}", path), errno));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(SystemError(fmt::format("remove {}", path), errno));
  return Ok();
}

}  // namespace sc
