/*
 * Reads a path's modification time with lstat and sets it with utimensat, converting between
 * timespec and Time.
 */
#include "platform/file_times.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/folder.h"
#include "platform/system_error.h"

namespace sc {

Result<Time> LinkModificationTime(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    Error e = SystemError("stat " + path, err);
    // ENOTDIR means that a component on the way is no folder, so nothing can exist under this
    // path.
    if (err == ENOENT || err == ENOTDIR) return Fail(Error::Wrap(e.text(), errNotExist));
    return Fail(e);
  }
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Status SetModificationTime(const std::string& path, const Time& when) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = when.UnixSeconds();
  times[1].tv_nsec = when.Nanosecond();
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Fail(SystemError("set time of " + path, errno));
  return Ok();
}

}  // namespace sc
