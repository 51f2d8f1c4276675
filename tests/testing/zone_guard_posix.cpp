// The zone comes from the TZ variable, as the C library reads it.
#include <cstdlib>
#include <ctime>

#include "testing/zone_guard.h"

namespace sc::testing {

ZoneGuard::ZoneGuard(const char* tz) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ZoneGuard::~ZoneGuard() {
  if (old_)
    ::setenv("TZ", old_->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace sc::testing
