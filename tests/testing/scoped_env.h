// Sets or clears an environment variable for one test and puts back what
// was there when the object goes away, also when an assertion has ended the
// test early. Setting "TZ" also makes the C library read the zone again
// (on POSIX; a test that needs a zone on every system uses ZoneGuard).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/environment.h"

namespace sc::testing {

class ScopedEnv {
 public:
  // `value` nullopt: the variable is removed.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::optional<std::string>& value) {
    if (value)
      SetEnv(name_, *value);
    else
      UnsetEnv(name_);
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace sc::testing
