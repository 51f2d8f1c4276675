/*
 * Converts between instants, held as Unix seconds plus nanoseconds with a display offset, and
 * calendar text in RFC 3339 form. Formatting shifts the seconds by the offset, splits them into
 * days and seconds of the day, and turns the days into a date; parsing checks the fields and runs
 * the same arithmetic backwards. A time may also carry a steady-clock reading, which Now attaches,
 * Add moves along and Sub prefers over the wall clock. Arithmetic relies on the nanosecond part
 * staying within 0 to 999999999, which FromUnix establishes.
 */
#include "base/time.h"

#include <limits>

#include <fmt/format.h>

namespace sc {

namespace {

constexpr int64_t kNanos = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so that a leap day is the last day
  // of its year and shifts no later month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: April is month 1 and gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives era
  // 4 and day 135080 of it: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// The inverse of DaysFromCivil, with the same eras and years that begin in March.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era: for
  // day 135080, (135080 - 92 + 3) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds down where C++ division rounds toward zero: second -1 divided by 86400 gives day -1,
// which is 1969-12-31, not day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; ParseRFC3339 checks that first.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Pads with zeros to `width` but never cuts a longer number. Digits come out lowest first and are
// then appended in reverse; `v` must not be negative.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

void AppendTime(std::string& out, const Time& t, bool fraction) {
  const int64_t local = t.UnixSeconds() + t.Offset();
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);
  AppendDigits(out, c.year < 0 ? 0 : c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, secs / 3600, 2);
  out.push_back(':');
  AppendDigits(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, secs % 60, 2);
  // A fraction of zero is left out altogether, which also guarantees that the trimming of trailing
  // zeros below stops at a digit: 500000000 is written as ".5".
  if (fraction && t.Nanosecond() != 0) {
    char digits[9];
    int32_t ns = t.Nanosecond();
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, len);
  }
  if (t.Offset() == 0) {
    out.push_back('Z');
  } else {
    // The sign is written once and the rest works on the magnitude: -19800 becomes "-05:30". Odd
    // seconds of an offset are dropped.
    int32_t off = t.Offset();
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    AppendDigits(out, off / 3600, 2);
    out.push_back(':');
    AppendDigits(out, off / 60 % 60, 2);
  }
}

}  // namespace

// Accepts any `nsec`, negative too, and carries whole seconds over: (0, -1) becomes second -1 with
// 999999999 nanoseconds.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  sec += FloorDiv(nsec, kNanos);
  nsec -= FloorDiv(nsec, kNanos) * kNanos;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

// Saturates about a second before the real limits, so that neither the multiplication nor the
// added nanoseconds can overflow.
int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (sec_ > kMax / kNanos - 1) return kMax;
  if (sec_ < -(kMax / kNanos) + 1) return std::numeric_limits<int64_t>::min();
  return sec_ * kNanos + nsec_;
}

Time Time::UTC() const { return WithOffset(0); }

// Changes only how the time is written; the instant stays the same.
Time Time::WithOffset(int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

// Drops the steady-clock reading, so that Sub falls back to the wall clock for this time.
Time Time::Round0() const {
  Time t = *this;
  t.hasMono_ = false;
  t.mono_ = 0;
  return t;
}

Time Time::Add(Duration d) const {
  // Saturates rather than wraps: a time pushed past the range stays at its
  // end (a deadline far ahead must never land in the past).
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The remainder has the sign of `d`, and FromUnix borrows a second if needed: 0.2 s plus -1.5 s
  // gives -0.3 s, stored as second -1 and 0.7 s, before the whole second -1 is added below.
  Time t = FromUnix(sec_, static_cast<int64_t>(nsec_) + d.count() % kNanos);
  if (__builtin_add_overflow(t.sec_, d.count() / kNanos, &t.sec_)) t.sec_ = d.count() > 0 ? kMax : kMin;
  t.offset_ = offset_;
  t.hasMono_ = hasMono_;
  if (__builtin_add_overflow(mono_, d.count(), &t.mono_)) t.mono_ = d.count() > 0 ? kMax : kMin;
  return t;
}

Duration Time::Sub(const Time& u) const {
  // With readings on both sides, a change of the wall clock between the two instants does not
  // distort the result.
  if (hasMono_ && u.hasMono_) return Duration(mono_ - u.mono_);
  // Saturate rather than overflow for instants centuries apart.
  const __int128 ns = static_cast<__int128>(sec_ - u.sec_) * kNanos + (nsec_ - u.nsec_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(ns));
}

Time Time::WithMonotonic(Time wall, int64_t monoNs) {
  wall.hasMono_ = true;
  wall.mono_ = monoNs;
  return wall;
}

Time Now() {
  const int64_t wall =
      std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t mono =
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return Time::WithMonotonic(Time::FromUnixNano(wall), mono);
}

void AppendRFC3339(std::string& out, const Time& t) { AppendTime(out, t, true); }

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(35);
  AppendTime(out, t, true);
  return out;
}

std::string FormatRFC3339Seconds(const Time& t) {
  std::string out;
  AppendTime(out, t, false);
  return out;
}

// Reads strictly from left to right with `i` as the cursor; `num` and `lit` move it only on
// success. Lower-case letters, a missing zone, a second of 60 and trailing text are all refused.
Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\": not an RFC 3339 time", s); };
  size_t i = 0;
  auto num = [&](int width, int64_t& v) {
    if (i + width > s.size()) return false;
    v = 0;
    for (int k = 0; k < width; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    return true;
  };
  auto lit = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day) || !lit('T') ||
      !num(2, hour) || !lit(':') || !num(2, minute) || !lit(':') || !num(2, second))
    return bad();
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59)
    return bad();
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are checked and counted but dropped, not rounded; shorter fractions
      // are scaled up below, so ".5" becomes 500000000.
      if (digits < 9) nsec = nsec * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    for (int k = digits; k < 9; ++k) nsec *= 10;
  }
  int32_t offset = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool neg = s[i] == '-';
    ++i;
    int64_t oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad();
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (neg ? -1 : 1));
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are local, so the offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z.
  // The offset is kept for display.
  const int64_t sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time::FromUnix(sec, nsec).WithOffset(offset);
}

// Uses the machine's zone at this instant and ignores the offset `t` carries. The offset is added
// before the division into days, so the date changes at local midnight.
LocalTime ToLocal(const Time& t) {
  Zone zone = LocalZone(t);
  const Civil c = CivilFromDays(FloorDiv(t.UnixSeconds() + zone.offsetSeconds, 86400));
  LocalTime out;
  out.date = fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
  out.zoneName = std::move(zone.name);
  out.offsetSeconds = zone.offsetSeconds;
  return out;
}

}  // namespace sc
