/*
 * Provides the desktop record for systems without a desktop shell: the standard streams are really
 * checked, everything else refuses or does nothing.
 */
#include <fcntl.h>

#include "platform/desktop.h"

namespace sc {

namespace {

Status Open(const std::string&) { return Fail("no desktop shell to open a page with"); }

// F_GETFD fails on a descriptor that is not open.
bool Usable(StdStream s) { return fcntl(s == StdStream::kOutput ? 1 : 2, F_GETFD) != -1; }

}  // namespace

const Desktop& SystemDesktop() {
  static const Desktop desktop{Open, Usable, [] { return false; }, [](StdStream) { return false; },
                               [](const std::string&, const std::string&) {}};
  return desktop;
}

}  // namespace sc
