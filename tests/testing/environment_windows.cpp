#include <cstdlib>

#include "testing/environment.h"

namespace sc::testing {

// The C runtime's copy and the system's both change; an empty value removes.
void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

}  // namespace sc::testing
