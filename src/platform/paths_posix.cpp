/*
 * Joins paths with '/' and finds the running executable through the link /proc/self/exe.
 */
#include "platform/paths.h"

namespace sc {

char PathSeparator() { return '/'; }

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + '/' + b;
}

}  // namespace sc

#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace sc {

Result<std::string> ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Fail(SystemError("executable path", errno));
  // readlink cuts a long target off without an error, so a result that fills the buffer is refused
  // as possibly incomplete.
  if (static_cast<size_t>(n) >= path.size()) return Fail("executable path: longer than 4096 bytes");
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace sc
