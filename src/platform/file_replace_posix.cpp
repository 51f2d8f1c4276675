#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "platform/file_replace.h"
#include "platform/file_system.h"
#include "platform/folder.h"
#include "platform/system_error.h"

namespace sc {

namespace {

Error PathError(std::string_view step, const std::string& path, int err) {
  const Error e = SystemError(fmt::format("{} {}", step, path), err);
  if (err == ENOENT) return Error::Wrap(e.text(), errNotExist);
  return e;
}

std::string FolderOf(const std::string& path) {
  const std::string dir = std::filesystem::path(AbsolutePath(path)).parent_path().string();
  return dir.empty() ? "/" : dir;
}

// Flushes what is open on `fd` (a file's content, or a folder's entries)
// and closes it; the first error is returned.
Status FlushAndClose(int fd, const std::string& path) {
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced) return Fail(PathError("sync", path, err));
  if (!closed) return Fail(PathError("close", path, errno));
  fs::NoteFlushed(path);
  return Ok();
}

Status FlushFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open folder", dir, errno));
  return FlushAndClose(fd, dir);
}

// Opens the regular file `path` without following a link.
Result<int> OpenRegular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("open {}: not a regular file", path);
  }
  return fd;
}

Status FlushFile(const std::string& path) {
  SC_ASSIGN_OR_RETURN(const int fd, OpenRegular(path));
  return FlushAndClose(fd, path);
}

// Flushes each distinct folder among `dirs`, in order.
Status FlushFolders(std::initializer_list<std::string> dirs) {
  std::vector<std::string> done;
  for (const std::string& dir : dirs) {
    if (std::find(done.begin(), done.end(), dir) != done.end()) continue;
    SC_TRY(FlushFolder(dir));
    done.push_back(dir);
  }
  return Ok();
}

}  // namespace

Status MoveWriteThrough(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return Fail(PathError("rename", from, errno));
  // Only a regular file has content of its own to flush.
  if (S_ISREG(st.st_mode)) SC_TRY(FlushFile(from));
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from, errno));
  // The new name and the removal of the old one are entries of the folders.
  return FlushFolders({FolderOf(to), FolderOf(from)});
}

Status ReplaceKeepingBackup(const std::string& target, const std::string& replacement, const std::string& backup) {
  if (AbsolutePath(target) == AbsolutePath(backup) || AbsolutePath(target) == AbsolutePath(replacement) ||
      AbsolutePath(replacement) == AbsolutePath(backup))
    return Failf("replace {}: the target, its replacement and its backup must be three files", target);
  struct stat old {};
  if (::lstat(target.c_str(), &old) != 0) return Fail(PathError("replace", target, errno));
  if (!S_ISREG(old.st_mode)) return Failf("replace {}: not a regular file", target);

  // The new file gets the old one's permission bits and is on the disk
  // before its name changes.
  {
    SC_ASSIGN_OR_RETURN(const int fd, OpenRegular(replacement));
    if (::fchmod(fd, old.st_mode & 07777) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(PathError("chmod", replacement, err));
    }
    SC_TRY(FlushAndClose(fd, replacement));
  }

  // The backup is a second name of the old file, on the disk before the
  // target's name moves to the new file: at no moment can a power cut
  // leave neither the old file nor its backup.
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", backup, errno));
  if (::link(target.c_str(), backup.c_str()) != 0) return Fail(PathError("link", backup, errno));
  SC_TRY(FlushFile(backup));
  SC_TRY(FlushFolder(FolderOf(backup)));

  if (::rename(replacement.c_str(), target.c_str()) != 0) return Fail(PathError("rename", replacement, errno));
  return FlushFolders({FolderOf(target), FolderOf(replacement)});
}

}  // namespace sc
