#include "platform/paths.h"

namespace sc {

char PathSeparator() { return '/'; }

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + '/' + b;
}

}  // namespace sc
