// Sets the process's time zone for the life of one test.
#pragma once

#include <optional>
#include <string>

namespace sc::testing {

class ZoneGuard {
 public:
  // `tz` in the POSIX form of a fixed zone: a name and the offset west of
  // UTC in hours and optional minutes ("IST-5:30", "ABC+2:30", "UTC0").
  explicit ZoneGuard(const char* tz);
  ~ZoneGuard();
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace sc::testing
