// Sets or clears an environment variable for one test and puts back what
// was there when the object goes away, also when an assertion has ended the
// test early. Setting "TZ" also makes the C library read the zone again.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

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
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    if (name_ == "TZ") ::tzset();
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace sc::testing
