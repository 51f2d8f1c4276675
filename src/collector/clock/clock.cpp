/*
 * Decides whether local time can be trusted by comparing it with a server's time and then watching
 * the wall clock against elapsed time. Sync stores the verdict and the receive time from which
 * later checks measure. Now and Status run checkLocked under the same lock before they answer, so
 * trust can lapse during a read. Once lost, it returns only through a later Sync that passes.
 */
#include "collector/clock/clock.h"

#include <chrono>
#include <utility>

namespace sc {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMaxRoundTrip = 5s;
constexpr Duration kMaxOffset = 5s;
constexpr Duration kMaxWallJump = 2s;
constexpr Duration kVerificationLifetime = 900s;

double Millis(Duration d) { return static_cast<double>(d.count()) / 1e6; }

// |d| <= limit, without negating d (which may be saturated at the minimum).
bool WithinMagnitude(Duration d, Duration limit) { return d >= -limit && d <= limit; }

}  // namespace

Clock::Clock(TimeSource now, ElapsedSource elapsed) : now(std::move(now)), elapsed(std::move(elapsed)) {}

Time Clock::timeNow() const { return now ? now() : sc::Now(); }

void Clock::Sync(const Time& serverTime, const Time& sentAt, const Time& receivedAt) {
  std::lock_guard lock(mu);
  const Duration roundTrip = receivedAt.Sub(sentAt);  // monotonic when both carry a reading
  // Assumes the server stamped its time halfway through the exchange. Sent at 10.0 s, received at
  // 10.4 s, server time 10.3 s: the midpoint is 10.2 s, so the offset is +100 ms.
  const Duration offset = serverTime.Round0().Sub(sentAt.Round0().Add(roundTrip / 2));

  quality = ClockStatus{};
  quality.Reason = kClockVerified;
  quality.CheckedAt = receivedAt.UTC().Round0();
  quality.OffsetMS = Millis(offset);
  quality.RoundTripMS = Millis(roundTrip);

  const bool hasServerTime = !serverTime.IsZero();
  valid = hasServerTime && roundTrip.count() >= 0 && roundTrip <= kMaxRoundTrip &&
          WithinMagnitude(offset, kMaxOffset);

  if (!hasServerTime) {
    quality.Reason = kClockMissingServerTime;
    // An offset computed against the zero time means nothing, so none is reported.
    quality.OffsetMS.reset();
  } else if (roundTrip.count() < 0) {
    quality.Reason = kClockInvalidCheck;
  } else if (roundTrip > kMaxRoundTrip) {
    quality.Reason = kClockSlowCheck;
  } else if (!WithinMagnitude(offset, kMaxOffset)) {
    quality.Reason = kClockDifference;
  }
  wall = receivedAt;
}

void Clock::checkLocked(const Time& t) {
  // Leaving early keeps the reason already recorded by a failed Sync or an earlier loss of trust.
  if (!valid) return;
  const Duration sinceCheck = elapsed ? elapsed(wall) : sc::Now().Sub(wall);
  if (sinceCheck.count() >= 0 && sinceCheck <= kVerificationLifetime) {
    const Duration wallDelta = t.Round0().Sub(wall.Round0());
    // After 60 s the wall clock must have advanced by 58 to 62 s, both ends included.
    if (wallDelta >= sinceCheck - kMaxWallJump && wallDelta <= sinceCheck + kMaxWallJump) return;
  }
  valid = false;
  // When the lifetime has run out and the wall clock has jumped as well, expiry is the reason
  // given.
  quality.Reason = sinceCheck > kVerificationLifetime ? kClockVerificationExpired : kClockChanged;
}

ClockReading Clock::Now() {
  std::lock_guard lock(mu);
  const Time t = timeNow();
  checkLocked(t);
  return {t.UTC().Round0(), valid};
}

ClockStatus Clock::Status() {
  std::lock_guard lock(mu);
  checkLocked(timeNow());
  ClockStatus s = quality;
  s.Synchronized = valid;
  if (s.Reason.empty()) s.Reason = kClockNotChecked;
  return s;
}

void Clock::invalidateAcquisitionWindow() {
  std::lock_guard lock(mu);
  valid = false;
  quality.Reason = kClockChanged;
}

}  // namespace sc
