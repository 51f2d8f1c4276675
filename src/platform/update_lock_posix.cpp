/*
 * Implements the system half of the lock with flock on a regular file. Open returns a descriptor
 * that holds no lock yet, TakeStep makes one attempt per call, and GiveUp unlocks before Close
 * frees the descriptor. The descriptor travels as the Handle value between these calls, so no
 * state is kept here.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/update_lock.h"

namespace sc {

namespace {

constexpr auto kStep = std::chrono::milliseconds(100);

}  // namespace

std::string DefaultUpdateLockName() { return "/var/lib/site-collector/update.lock"; }

Result<UpdateLock::Handle> UpdateLock::Open(const std::string& name) {
  const std::string dir = std::filesystem::path(name).parent_path().string();
  // A bare file name has an empty parent, so there is no folder to create.
  if (!dir.empty()) SC_TRY(MakeDirectories(dir, 0700));
  // A link in the lock's place is refused: the lock is this file alone.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError(fmt::format("open update lock {}", name), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(SystemError(fmt::format("stat update lock {}", name), err));
  }
  // O_NOFOLLOW refuses only links; a FIFO, for example, could still be opened.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("update lock {} is not a regular file", name);
  }
  return Handle{fd};
}

Result<bool> UpdateLock::TakeStep(Handle handle, const std::string& name, const Context& ctx) {
  for (;;) {
    // LOCK_NB keeps flock from blocking, so the waiting happens in the context's wait below, which
    // can end early.
    if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(SystemError(fmt::format("lock update lock {}", name), errno));
    (void)ctx.WaitFor(kStep);
    return false;
  }
}

Status UpdateLock::GiveUp(Handle handle, const std::string& name) {
  if (::flock(static_cast<int>(handle), LOCK_UN) != 0)
    return Fail(SystemError(fmt::format("unlock update lock {}", name), errno));
  return Ok();
}

Status UpdateLock::Close(Handle handle, const std::string& name) {
  if (::close(static_cast<int>(handle)) != 0)
    return Fail(SystemError(fmt::format("close update lock {}", name), errno));
  return Ok();
}

}  // namespace sc
