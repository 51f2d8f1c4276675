/*
 * Decides when a Clock's readings count as trusted, with wall and elapsed times set by hand
 * instead of real waiting. A case usually hands one server exchange to Sync, shifts the two times,
 * then reads Now() for the trust flag and Status() for the reason. Trust starts with a passing
 * check and lasts while the check is recent and wall time agrees with monotonic time. The
 * parameterised suites pin the limits to the nanosecond, and the last case runs on the system's
 * own sources.
 */
#include "collector/clock/clock.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace sc {
namespace {

using namespace std::chrono_literals;

// A whole second, so expected JSON shows a fraction only where a test adds one: 250 ms later reads
// 14:13:20.25Z.
const Time kT0 = Time::FromUnix(1'790'000'000);  // 2026-09-21T14:13:20Z

// A clock whose wall time and monotonic elapsed time the test sets.
struct FakeClock {
  Time wallNow = kT0;
  // Not derived from wallNow, and the same whatever reading the clock passes in. A test that lets
  // time pass has to move both fields.
  Duration sinceCheck = 0s;
  // The lambdas hold this object's address, so a changed field counts from the clock's next call
  // on.
  Clock clock{[this] { return wallNow; }, [this](const Time&) { return sinceCheck; }};
};

// Before the first Sync the JSON leaves the check's time, offset and round trip out, instead of
// writing zeros that would look measured.
TEST(ClockTest, UncheckedClockIsUntrusted) {
  FakeClock f;
  EXPECT_FALSE(f.clock.Now().Trusted);
  const ClockStatus s = f.clock.Status();
  EXPECT_EQ(json::Encode(s), R"({"synchronized":false,"reason":"not_checked"})");
}

struct CheckCase {
  std::string name;
  Duration roundTrip;
  // Server time minus local time at the middle of the exchange; positive means the server is
  // ahead.
  Duration offset;
  bool trusted;
  std::string_view reason;
};

class ClockCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(ClockCheckTest, Sync) {
  const CheckCase& c = GetParam();
  FakeClock f;
  const Time sent = kT0;
  const Time received = kT0.Add(c.roundTrip);
  // Places the server's answer at the midpoint plus the offset, which the clock has to recover
  // exactly. For a round trip of 5 s + 1 ns the integer division gives 2.5 s, so the expected
  // offset of 0 also fixes how the clock rounds.
  const Time server = sent.Add(c.roundTrip / 2).Add(c.offset);
  // With no time elapsed since the check, the wall time must equal the receive time. Otherwise a
  // wall clock jump could hide the result of the check itself.
  f.wallNow = received;
  f.clock.Sync(server, sent, received);

  EXPECT_EQ(f.clock.Now().Trusted, c.trusted);
  const ClockStatus s = f.clock.Status();
  EXPECT_EQ(s.Synchronized, c.trusted);
  EXPECT_EQ(s.Reason, c.reason);
  // A refused check is recorded too: its time, offset and round trip are reported whatever the
  // verdict.
  ASSERT_TRUE(s.CheckedAt.has_value());
  EXPECT_EQ(*s.CheckedAt, received);
  // Durations count nanoseconds, so 5 s + 1 ns is expected as 5000.000001 ms.
  EXPECT_EQ(s.OffsetMS, static_cast<double>(c.offset.count()) / 1e6);
  EXPECT_EQ(s.RoundTripMS, static_cast<double>(c.roundTrip.count()) / 1e6);
}

// Both limits include 5 s, and the offset's applies in either direction. The 6 s and 6 s case
// breaks both limits and so fixes which reason is named first.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ClockCheckTest,
    testing::Values(CheckCase{"AtLimits", 5s, 5s, true, "verified"},
                    CheckCase{"NegativeOffsetAtLimit", 5s, -5s, true, "verified"},
                    CheckCase{"RoundTripOneNanoOver", 5s + 1ns, 0s, false, "slow_check"},
                    CheckCase{"OffsetOneNanoOver", 5s, 5s + 1ns, false, "clock_difference"},
                    CheckCase{"NegativeOffsetOneNanoOver", 5s, -5s - 1ns, false, "clock_difference"},
                    CheckCase{"SlowCheckReportedBeforeDifference", 6s, 6s, false, "slow_check"},
                    CheckCase{"AnswerBeforeRequest", -1s, 0s, false, "invalid_check"}),
    [](const auto& info) { return info.param.name; });

TEST(ClockTest, MissingServerTimeKeepsRoundTripWithoutOffset) {
  FakeClock f;
  f.wallNow = kT0.Add(250ms);
  // An empty Time stands for an answer without a server time. The round trip needs only the two
  // local readings, so it is still reported while the offset is left out.
  f.clock.Sync(Time{}, kT0, kT0.Add(250ms));
  EXPECT_FALSE(f.clock.Now().Trusted);
  EXPECT_EQ(json::Encode(f.clock.Status()),
            R"({"synchronized":false,"reason":"missing_server_time","checked_at":"2026-09-21T14:13:20.25Z",)"
            R"("round_trip_ms":250})");
}

TEST(ClockTest, RoundTripIsMeasuredOnTheMonotonicReadings) {
  FakeClock f;
  // The wall clock was set forward by 10 s while the request was in flight;
  // the monotonic readings show the exchange took 100 ms.
  const Time sent = Time::WithMonotonic(kT0, 1'000'000'000);
  const Time received = Time::WithMonotonic(kT0.Add(10s + 100ms), 1'100'000'000);
  f.wallNow = received;
  // The midpoint is the send time plus half of 100 ms, which equals the server's time. By wall
  // readings alone the round trip would be 10.1 s, over the limit, and the midpoint kT0 + 5.05 s
  // would give an offset of -5 s.
  f.clock.Sync(kT0.Add(50ms), sent, received);
  const ClockStatus s = f.clock.Status();
  EXPECT_EQ(s.RoundTripMS, 100.0);
  EXPECT_EQ(s.OffsetMS, 0.0);
  EXPECT_EQ(s.Reason, "verified");
}

TEST(ClockTest, VerificationExpiresAfter900Seconds) {
  FakeClock f;
  f.clock.Sync(kT0, kT0, kT0);
  // Wall and elapsed time move together here, so the check's age is the only thing that can end
  // the trust. Exactly 900 s still passes.
  f.sinceCheck = 900s;
  f.wallNow = kT0.Add(900s);
  EXPECT_TRUE(f.clock.Now().Trusted);

  f.sinceCheck = 900s + 1ns;
  f.wallNow = kT0.Add(900s + 1ns);
  EXPECT_FALSE(f.clock.Now().Trusted);
  const ClockStatus s = f.clock.Status();
  EXPECT_EQ(s.Reason, "verification_expired");
  EXPECT_EQ(s.RoundTripMS, 0.0);  // the last check's values stay
  EXPECT_EQ(s.CheckedAt, kT0);

  // Trust does not come back by itself, only with a new passing check.
  f.sinceCheck = 10s;
  EXPECT_FALSE(f.clock.Now().Trusted);
  f.clock.Sync(f.wallNow, f.wallNow, f.wallNow);
  // The fake does not restart its elapsed time at a Sync. Left at 10 s, it would disagree with a
  // wall time that has not moved since the new check.
  f.sinceCheck = 0s;
  EXPECT_TRUE(f.clock.Now().Trusted);
  EXPECT_EQ(f.clock.Status().Reason, "verified");
}

struct JumpCase {
  std::string name;
  // How far the wall clock moves beyond the 60 s that really elapsed; negative when it falls
  // behind.
  Duration wallJump;
  bool trusted;
};

class ClockJumpTest : public testing::TestWithParam<JumpCase> {};

TEST_P(ClockJumpTest, WallClockAgainstMonotonic) {
  FakeClock f;
  f.clock.Sync(kT0, kT0, kT0);
  f.sinceCheck = 60s;
  // For a jump of 3 s the wall clock shows 63 s since the check and the monotonic source 60 s. The
  // clock judges that difference of 3 s, not the time passed.
  f.wallNow = kT0.Add(60s + GetParam().wallJump);
  EXPECT_EQ(f.clock.Now().Trusted, GetParam().trusted);
  EXPECT_EQ(f.clock.Status().Reason, GetParam().trusted ? "verified" : "clock_changed");
}

// The tolerance is 2 s in both directions and includes the limit itself.
INSTANTIATE_TEST_SUITE_P(Jumps, ClockJumpTest,
                         testing::Values(JumpCase{"ForwardTwoSeconds", 2s, true},
                                         JumpCase{"ForwardThreeSeconds", 3s, false},
                                         JumpCase{"BackTwoSeconds", -2s, true},
                                         JumpCase{"BackThreeSeconds", -3s, false},
                                         JumpCase{"ForwardJustOverTwo", 2s + 1ns, false}),
                         [](const auto& info) { return info.param.name; });

TEST(ClockTest, NegativeElapsedTimeEndsTrust) {
  FakeClock f;
  f.clock.Sync(kT0, kT0, kT0);
  // The gap to the unmoved wall time is only 1 ns, far inside the 2 s tolerance, so it is the
  // negative sign that ends the trust.
  f.sinceCheck = -1ns;
  EXPECT_FALSE(f.clock.Now().Trusted);
  EXPECT_EQ(f.clock.Status().Reason, "clock_changed");
}

TEST(ClockTest, InvalidatedAcquisitionWindowEndsTrust) {
  FakeClock f;
  // A server 1.5 s ahead is within the 5 s limit, so the check passes and leaves a nonzero offset
  // to find again after the trust is lost.
  f.clock.Sync(kT0.Add(1500ms), kT0, kT0);
  ASSERT_TRUE(f.clock.Now().Trusted);
  // Neither time source has moved, so this call alone withdraws the trust. The check's measured
  // values stay in the status.
  f.clock.invalidateAcquisitionWindow();
  EXPECT_FALSE(f.clock.Now().Trusted);
  EXPECT_EQ(json::Encode(f.clock.Status()),
            R"({"synchronized":false,"reason":"clock_changed","checked_at":"2026-09-21T14:13:20Z",)"
            R"("offset_ms":1500,"round_trip_ms":0})");
}

TEST(ClockTest, NowIsAlwaysUTCWithoutMonotonicReading) {
  FakeClock f;
  // The same instant as kT0, written with an offset of two hours and carrying a monotonic reading.
  // Now() has to drop both without shifting the instant.
  f.wallNow = Time::WithMonotonic(kT0.WithOffset(2 * 3600), 42);
  const ClockReading r = f.clock.Now();
  EXPECT_EQ(r.At.Offset(), 0);
  EXPECT_FALSE(r.At.HasMonotonic());
  EXPECT_TRUE(r.At.Equal(kT0));
  EXPECT_EQ(FormatRFC3339(r.At), "2026-09-21T14:13:20Z");
}

TEST(ClockTest, SystemSourcesTrustAFreshCheck) {
  Clock clock;
  const Time sent = Now();
  const Time received = Now();
  // Two readings taken back to back lie far less than 5 s apart, so the check passes without a
  // fake.
  clock.Sync(received.Round0(), sent, received);
  const ClockReading r = clock.Now();
  EXPECT_TRUE(r.Trusted);
  EXPECT_EQ(r.At.Offset(), 0);
  EXPECT_FALSE(r.At.HasMonotonic());
}

}  // namespace
}  // namespace sc
