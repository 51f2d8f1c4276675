// Instants in time.
//
// `Time` is a UTC instant with nanoseconds, the zone offset it is shown in,
// and optionally a monotonic reading. `Now()` takes both readings; the
// monotonic one makes `Sub`, `Before` and `After` immune to wall-clock jumps
// when both operands carry it. Times parsed from text keep the offset the
// text carried. The zero Time is 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sc {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  Time() = default;  // the zero time

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since 1970 (saturates outside about 1678..2262).
  int64_t UnixNano() const;
  // Zone offset in seconds east of UTC used when formatting.
  int32_t Offset() const { return offset_; }

  // The same instant shown in UTC (monotonic reading kept).
  Time UTC() const;
  Time WithOffset(int32_t offsetSeconds) const;
  // The same instant without its monotonic reading.
  Time Round0() const;
  bool HasMonotonic() const { return hasMono_; }

  Time Add(Duration d) const;
  // t - u; monotonic when both carry a reading, else from the wall readings.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const { return Sub(u).count() < 0; }
  bool After(const Time& u) const { return Sub(u).count() > 0; }
  // Same instant (offsets and monotonic readings aside).
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }

  // Exact equality of every member except the monotonic reading; what a
  // record comparison needs.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.offset_ == b.offset_;
  }

  // Internal: builds a time with a monotonic reading (see Now()).
  static Time WithMonotonic(Time wall, int64_t monoNs);
  int64_t MonotonicNanos() const { return mono_; }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool hasMono_ = false;
  int64_t mono_ = 0;
};

// The current time in UTC with a monotonic reading.
Time Now();

// A replaceable source of the current time (tests inject their own).
using TimeSource = std::function<Time()>;

// RFC 3339 with up to nine fraction digits, trailing zeros removed, "Z" for
// a zero offset, otherwise +hh:mm or -hh:mm.
std::string FormatRFC3339(const Time& t);
void AppendRFC3339(std::string& out, const Time& t);
// Whole seconds form, e.g. "2026-11-06T09:43:53Z".
std::string FormatRFC3339Seconds(const Time& t);
Result<Time> ParseRFC3339(std::string_view text);

// The machine's time zone at an instant: the name in effect then and the
// offset east of UTC. The name is the system's own: an abbreviation on POSIX
// systems ("CET", "CEST", "+0530"), the zone's standard or daylight name on
// Windows ("W. Europe Daylight Time"). Safe to call from any thread.
struct Zone {
  std::string name;
  int32_t offsetSeconds = 0;
};
Zone LocalZone(const Time& t);

// Local calendar view of an instant in the machine's time zone.
struct LocalTime {
  std::string date;       // "YYYY-MM-DD"
  std::string zoneName;   // as Zone::name
  int32_t offsetSeconds;  // east of UTC
};
LocalTime ToLocal(const Time& t);

}  // namespace sc
