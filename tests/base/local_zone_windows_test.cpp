// The zone rules of Windows, applied by the system: names and offsets on
// both sides of the daylight saving changes.
#include <gtest/gtest.h>

#include "base/local_zone_windows.h"

namespace sc {
namespace {

// Central European rules as Windows describes them: UTC+1, daylight time
// from the last Sunday of March 02:00 to the last Sunday of October 03:00.
TIME_ZONE_INFORMATION CentralEurope() {
  TIME_ZONE_INFORMATION tzi{};
  tzi.Bias = -60;
  tzi.StandardBias = 0;
  tzi.DaylightBias = -60;
  tzi.StandardDate = {0, 10, 0, 5, 3, 0, 0, 0};  // month 10, Sunday, 5th = last, 03:00
  tzi.DaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
  wcscpy(tzi.StandardName, L"Test Standard Time");
  wcscpy(tzi.DaylightName, L"Test Daylight Time");
  return tzi;
}

TEST(LocalZoneWindowsTest, DaylightSavingChangesAtTheSystemsInstants) {
  const TIME_ZONE_INFORMATION tzi = CentralEurope();
  struct Case {
    int64_t unix;
    const char* name;
    int32_t offset;
  };
  for (const Case& c : {
           Case{1736942400, "Test Standard Time", 3600},  // 2025-01-15T12:00:00Z
           Case{1751371200, "Test Daylight Time", 7200},  // 2025-07-01T12:00:00Z
           Case{1743296399, "Test Standard Time", 3600},  // 2025-03-30T00:59:59Z
           Case{1743296400, "Test Daylight Time", 7200},  // 2025-03-30T01:00:00Z
           Case{1761440399, "Test Daylight Time", 7200},  // 2025-10-26T00:59:59Z
           Case{1761440400, "Test Standard Time", 3600},  // 2025-10-26T01:00:00Z
       }) {
    const Zone z = ZoneFromRules(tzi, Time::FromUnix(c.unix));
    EXPECT_EQ(z.name, c.name) << c.unix;
    EXPECT_EQ(z.offsetSeconds, c.offset) << c.unix;
  }
}

TEST(LocalZoneWindowsTest, TestRulesReplaceTheMachinesZoneUntilRemoved) {
  const TIME_ZONE_INFORMATION tzi = CentralEurope();
  SetLocalZoneRulesForTesting(&tzi);
  const LocalTime summer = ToLocal(Time::FromUnix(1751406000));  // 2025-07-01T21:40:00Z
  SetLocalZoneRulesForTesting(nullptr);
  EXPECT_EQ(summer.zoneName, "Test Daylight Time");
  EXPECT_EQ(summer.date, "2025-07-01");
  EXPECT_EQ(ToLocal(Time::FromUnix(1751414400)).date.size(), 10u);  // the machine's zone answers again
  EXPECT_NE(LocalZone(Time::FromUnix(1751414400)).name, "Test Daylight Time");
}

}  // namespace
}  // namespace sc
