#include <cstdlib>
#include <ctime>

#include "testing/environment.h"

namespace sc::testing {

// A change of "TZ" also makes the C library read the zone again.
void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
  if (name == "TZ") ::tzset();
}

void UnsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());
  if (name == "TZ") ::tzset();
}

}  // namespace sc::testing
