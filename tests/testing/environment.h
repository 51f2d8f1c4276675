// Changes to the process's environment variables for tests.
#pragma once

#include <string>

namespace sc::testing {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

}  // namespace sc::testing
