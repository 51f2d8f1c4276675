#include "testing/folder_syncs.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace sc::testing {

namespace {

std::atomic<bool> recording{false};
std::mutex mu;
std::vector<std::string> folders;  // guarded by mu

void Note(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  if (n <= 0) return;
  std::lock_guard lock(mu);
  folders.emplace_back(path, static_cast<size_t>(n));
}

}  // namespace

FolderSyncs::FolderSyncs() {
  std::lock_guard lock(mu);
  folders.clear();
  recording = true;
}

FolderSyncs::~FolderSyncs() { recording = false; }

std::vector<std::string> FolderSyncs::Folders() const {
  std::lock_guard lock(mu);
  return folders;
}

}  // namespace sc::testing

// Every fsync of the program (its own and its libraries') comes here; the
// system call is made directly, so nothing else changes.
extern "C" int fsync(int fd) {
  if (sc::testing::recording) {
    const int saved = errno;
    sc::testing::Note(fd);
    errno = saved;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
