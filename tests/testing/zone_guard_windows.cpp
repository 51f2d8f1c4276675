// Windows reads no TZ variable: the zone's rules are installed in its place
// as the system would describe a zone without daylight saving time.
#include <cctype>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/local_zone_windows.h"
#include "testing/zone_guard.h"

namespace sc::testing {

ZoneGuard::ZoneGuard(const char* tz) {
  const std::string text = tz;
  size_t i = 0;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
  const std::string name = text.substr(0, i);
  int sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
  char* end = nullptr;
  const long hours = std::strtol(text.c_str() + i, &end, 10);
  long minutes = 0;
  if (*end == ':') minutes = std::strtol(end + 1, &end, 10);
  if (name.empty() || *end != '\0') ADD_FAILURE() << "zone " << tz << " is not a fixed zone";

  TIME_ZONE_INFORMATION rules{};
  rules.Bias = static_cast<LONG>(sign * (hours * 60 + minutes));  // minutes west of UTC, like TZ
  for (size_t k = 0; k < name.size() && k + 1 < std::size(rules.StandardName); ++k)
    rules.StandardName[k] = static_cast<WCHAR>(name[k]);
  SetLocalZoneRulesForTesting(&rules);
}

ZoneGuard::~ZoneGuard() { SetLocalZoneRulesForTesting(nullptr); }

}  // namespace sc::testing
