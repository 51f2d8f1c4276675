/*
 * Counts, predicts and limits open file descriptors through /proc, fcntl and the RLIMIT_NOFILE
 * resource limit. LimitLeavingFree works out a soft limit from the descriptors open at that
 * moment, which ScopedDescriptorLimit can then put in force until its destructor runs. Descriptors
 * opened or closed between these two steps change how many are left.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

#include "testing/descriptors.h"

namespace sc::testing {

int OpenDescriptors(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  // The listing's own descriptor is counted when `pid` is this process.
  return pid == getpid() ? n - 1 : n;
}

int OpenDescriptors() { return OpenDescriptors(getpid()); }

uint64_t LimitLeavingFree(int free) {
  int fd = 0;
  for (int unused = 0;; ++fd) {
    // With 0, 1, 2 and 4 open and `free` = 1, the scan passes 3 as the first unused number and
    // returns 5, the second: below that limit only 3 is left.
    if (fcntl(fd, F_GETFD) == -1 && ++unused > free) return static_cast<uint64_t>(fd);
  }
}

int64_t SoftDescriptorLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  // "Max open files            1024                 4096                 files"
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kName = "Max open files";
    if (!line.starts_with(kName)) continue;
    const size_t start = line.find_first_not_of(' ', kName.size());
    if (start == std::string::npos) return -1;
    int64_t soft = -1;
    // The word "unlimited" in this column is no number and gives -1 as well.
    const auto [end, err] = std::from_chars(line.data() + start, line.data() + line.size(), soft);
    return err == std::errc() ? soft : -1;
  }
  return -1;
}

ScopedDescriptorLimit::ScopedDescriptorLimit(uint64_t soft) {
  rlimit old{};
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) return;
  soft_ = old.rlim_cur;
  hard_ = old.rlim_max;
  if (soft > old.rlim_max) return;
  // Starts from the old limits so that the hard limit stays as it was; an unprivileged process
  // could not raise it again.
  rlimit next = old;
  next.rlim_cur = soft;
  set_ = setrlimit(RLIMIT_NOFILE, &next) == 0;
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
  if (!set_) return;
  const rlimit old{soft_, hard_};
  setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace sc::testing
