/*
 * Pins down Time and its helpers: RFC 3339 text in both directions, elapsed time, saturating
 * addition and the local calendar date. The text cases turn Unix seconds into literals or read
 * literals back. The tests on Sub and Add also separate the wall clock from the optional monotonic
 * reading, which Round0 drops. The local date depends on the process time zone, so a ZoneGuard
 * sets it before ToLocal runs.
 */
#include "base/time.h"

#include <limits>

#include <gtest/gtest.h>

#include "testing/zone_guard.h"

namespace sc {
namespace {

TEST(TimeTest, FormatsRFC3339) {
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(1762422233), "2025-11-06T09:43:53Z"},
      {Time::FromUnix(1762422233, 500000000), "2025-11-06T09:43:53.5Z"},
      {Time::FromUnix(1762422233, 1), "2025-11-06T09:43:53.000000001Z"},
      {Time::FromUnix(1762422233, 120000).WithOffset(5 * 3600 + 1800), "2025-11-06T15:13:53.00012+05:30"},
      {Time::FromUnix(0).WithOffset(-(2 * 3600 + 1800)), "1969-12-31T21:30:00-02:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
  EXPECT_EQ(FormatRFC3339Seconds(Time::FromUnix(1762422233, 999)), "2025-11-06T09:43:53Z");
}

TEST(TimeTest, ParseKeepsOffsetAndRoundTrips) {
  // The texts are compared byte for byte after the round trip, so the offset and the fraction
  // digits must both survive.
  for (const char* text : {"2025-11-06T15:13:53.00012+05:30", "2024-02-29T23:59:59.999999999Z",
                           "0001-01-01T00:00:00Z", "2026-12-15T11:11:35-02:30"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
  auto t = ParseRFC3339("2025-11-06T15:13:53+05:30");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Equal(Time::FromUnix(1762422233)));
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeTest, ParseRefusesMalformedText) {
  for (const char* text : {"", "2025-11-06", "2025-11-06T09:43:53", "2025-13-01T00:00:00Z",
                           "2025-02-29T00:00:00Z", "2025-11-06T24:00:00Z", "2025-11-06T09:43:53.Z",
                           "2025-11-06 09:43:53Z", "2025-11-06T09:43:53Zx", "2025-11-06T09:43:53+0530"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

TEST(TimeTest, SubUsesMonotonicReadingsWhenBothHaveThem) {
  const Time wallA = Time::FromUnix(1000);
  const Time wallB = Time::FromUnix(5000);  // the wall clock jumped
  const Time a = Time::WithMonotonic(wallA, 10'000);
  const Time b = Time::WithMonotonic(wallB, 10'500);
  EXPECT_EQ(b.Sub(a).count(), 500);
  // Round0 leaves b without a monotonic reading, so Sub falls back to the wall clock: 5000 s -
  // 1000 s = 4000 s, in nanoseconds.
  EXPECT_EQ(b.Round0().Sub(a).count(), 4000LL * 1'000'000'000);
  EXPECT_TRUE(a.Add(std::chrono::seconds(1)).After(a));
}

// Adding stays in range at both ends, with and without a monotonic reading.
TEST(TimeTest, AddSaturates) {
  const Time now = Now();
  for (const Time& t : {now, now.Round0(), *ParseRFC3339("9999-12-31T23:59:59.999999999Z")}) {
    const Time far = t.Add(Duration::max());
    EXPECT_TRUE(far.After(t)) << FormatRFC3339(t);
    EXPECT_TRUE(t.Add(Duration::min()).Before(t)) << FormatRFC3339(t);
  }
  // One second below the top of int64_t: adding Duration::max() nanoseconds, some 292 years, must
  // clamp the seconds and not wrap.
  const Time end = Time::FromUnix(std::numeric_limits<int64_t>::max() - 1);
  EXPECT_EQ(end.Add(Duration::max()).UnixSeconds(), std::numeric_limits<int64_t>::max());
}

TEST(TimeTest, LocalDateAndZone) {
  // POSIX zone strings count west as positive, so XYZ-5:30 lies 5 h 30 min east of UTC, and 18:30
  // UTC is local midnight of the next day.
  testing::ZoneGuard zone("XYZ-5:30");
  LocalTime lt = ToLocal(Time::FromUnix(1762453800));  // 2025-11-06T18:30:00Z
  EXPECT_EQ(lt.date, "2025-11-07");
  EXPECT_EQ(lt.offsetSeconds, 5 * 3600 + 1800);
  EXPECT_EQ(lt.zoneName, "XYZ");
  lt = ToLocal(Time::FromUnix(1762453799));  // one second before local midnight
  EXPECT_EQ(lt.date, "2025-11-06");
}

}  // namespace
}  // namespace sc
