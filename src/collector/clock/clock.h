// The acquisition clock: the local time, trusted only while it has been
// checked against the central server's time recently and the local wall
// clock has not jumped since.
//
// `Sync` records a check whenever a server exchange brings the server's
// time; `Now` stamps acquisitions with the local time and says whether it is
// trusted. An untrusted time still stamps observations, which are then
// marked as not clock-synchronized. Trust ends on a failing check, when the
// wall clock moves more than 2 s against the monotonic clock, when an
// acquisition ends before it began (`invalidateAcquisitionWindow`), or
// 900 s after the last passing check.
//
// All operations are safe to call from any thread; they take the clock's
// lock and never call out while holding it beyond the injected time
// sources, which must be plain functions.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace sc {

// Reasons reported in `ClockStatus::Reason`.
inline constexpr std::string_view kClockVerified = "verified";
inline constexpr std::string_view kClockMissingServerTime = "missing_server_time";
inline constexpr std::string_view kClockInvalidCheck = "invalid_check";
inline constexpr std::string_view kClockSlowCheck = "slow_check";
inline constexpr std::string_view kClockDifference = "clock_difference";
inline constexpr std::string_view kClockChanged = "clock_changed";
inline constexpr std::string_view kClockVerificationExpired = "verification_expired";
inline constexpr std::string_view kClockNotChecked = "not_checked";

// The clock's state as reported on the setup page.
struct ClockStatus {
  bool Synchronized = false;
  std::string Reason;
  std::optional<Time> CheckedAt;     // local receive time of the last check, UTC
  std::optional<double> OffsetMS;    // server minus local time; positive when the server is ahead
  std::optional<double> RoundTripMS; // duration of the last check's exchange

  friend bool operator==(const ClockStatus&, const ClockStatus&) = default;
};

// A time reading and whether the clock vouches for it.
struct ClockReading {
  Time At;  // UTC, without a monotonic reading
  bool Trusted = false;
};

// Replaces the monotonic measurement of the time elapsed since a reading.
using ElapsedSource = std::function<Duration(const Time& since)>;

class Clock {
 public:
  // A clock on the system's wall and monotonic clocks, untrusted until the
  // first passing check.
  Clock() = default;
  // A clock on injected sources; either may be empty to use the system's.
  Clock(TimeSource now, ElapsedSource elapsed);

  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Records a check: `serverTime` came in the answer to a request sent at
  // `sentAt` whose answer arrived at `receivedAt` (both local readings with
  // their monotonic part). The zero time means the answer had none.
  void Sync(const Time& serverTime, const Time& sentAt, const Time& receivedAt);

  ClockReading Now();
  ClockStatus Status();

  // Withdraws trust because an acquisition ended before it began.
  void invalidateAcquisitionWindow();

 private:
  Time timeNow() const;
  void checkLocked(const Time& now);  // mu held

  std::mutex mu;
  Time wall;            // local receive time of the last check; guarded by mu
  bool valid = false;   // guarded by mu
  ClockStatus quality;  // guarded by mu; its Synchronized member is unused
  const TimeSource now;
  const ElapsedSource elapsed;
};

}  // namespace sc

namespace sc::json {

template <>
struct Fields<ClockStatus> {
  static constexpr auto list = std::make_tuple(
      Field("synchronized", &ClockStatus::Synchronized), Field("reason", &ClockStatus::Reason),
      Field("checked_at", &ClockStatus::CheckedAt, kOmitEmpty),
      Field("offset_ms", &ClockStatus::OffsetMS, kOmitEmpty),
      Field("round_trip_ms", &ClockStatus::RoundTripMS, kOmitEmpty));
};

}  // namespace sc::json
