#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/file_system.h"
#include "platform/protected_folder.h"
#include "platform/system_error.h"

namespace sc::fs {

// The folder is examined and changed through one descriptor opened without
// following a link, so that what is checked is what is changed.
Status ProtectFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError(fmt::format("open folder {}", path), errno));
  struct stat st {};
  Status result = Ok();
  if (::fstat(fd, &st) != 0) {
    result = Fail(SystemError(fmt::format("stat {}", path), errno));
  } else if (st.st_uid != ::geteuid()) {
    result = Failf("protected folder {} belongs to another user", path);
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = Fail(SystemError(fmt::format("chmod {}", path), errno));
  }
  ::close(fd);
  return result;
}

}  // namespace sc::fs
