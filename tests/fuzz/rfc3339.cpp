// Fuzzes RFC 3339 time parsing, used for every time the collector receives
// (the server's time in a configuration and in a header, times inside
// records) and reads back from its store.
//
// Input: the time text.
//
// Checked against the calendar of the standard library: an accepted text
// has the form date "T" time, optional fraction, "Z" or an offset, with a
// real calendar date and a time of day, and names exactly the instant the
// calendar gives (offset subtracted, fraction to nine digits, further
// digits dropped); it keeps its offset; its canonical form parses back to
// the same time (offset included) and is stable; in JSON it is written as
// that form in quotes. A text of that form with a real date is never
// refused.
#include <chrono>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "fuzz_util.h"

namespace {

using sc::fuzz::Check;

struct Parts {
  int year, month, day, hour, minute, second;
  int64_t nsec = 0;
  int offset = 0;
};

// The grammar alone, without the calendar.
bool Lex(std::string_view s, Parts& p) {
  size_t i = 0;
  auto num = [&](int width, int& v) {
    if (i + width > s.size()) return false;
    v = 0;
    for (int k = 0; k < width; ++k, ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  auto lit = [&](char c) { return i < s.size() && s[i] == c ? (++i, true) : false; };
  if (!num(4, p.year) || !lit('-') || !num(2, p.month) || !lit('-') || !num(2, p.day) || !lit('T') ||
      !num(2, p.hour) || !lit(':') || !num(2, p.minute) || !lit(':') || !num(2, p.second))
    return false;
  if (lit('.')) {
    int digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 9) p.nsec = p.nsec * 10 + (s[i] - '0');
    if (digits == 0) return false;
    for (int k = digits; k < 9; ++k) p.nsec *= 10;
  }
  if (lit('Z')) return i == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  const int sign = s[i++] == '-' ? -1 : 1;
  int oh, om;
  if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return false;
  p.offset = sign * (oh * 3600 + om * 60);
  return i == s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = sc::ParseRFC3339(text);

  Parts p{};
  const bool lexed = Lex(text, p);
  const year_month_day date{year{p.year}, month{static_cast<unsigned>(p.month)}, day{static_cast<unsigned>(p.day)}};
  const bool real = lexed && date.ok() && p.hour <= 23 && p.minute <= 59 && p.second <= 59;
  Check(t.has_value() == real, t ? "an impossible time was accepted" : "a well-formed time was refused",
        std::string(text));
  if (!t) return 0;

  const int64_t expected = sys_days(date).time_since_epoch().count() * 86400 + p.hour * 3600 + p.minute * 60 +
                           p.second - p.offset;
  Check(t->UnixSeconds() == expected && t->Nanosecond() == p.nsec, "the text names another instant",
        std::string(text));
  Check(t->Offset() == p.offset, "the offset was not kept", std::string(text));

  const std::string canonical = sc::FormatRFC3339(*t);
  auto back = sc::ParseRFC3339(canonical);
  Check(back && *back == *t, "the canonical form does not parse back to the same time", canonical);
  Check(sc::FormatRFC3339(*back) == canonical, "the canonical form is not stable", canonical);
  Check(sc::json::Encode(*t) == "\"" + canonical + "\"", "JSON writes another form", sc::json::Encode(*t));

  // In UTC (the form the collector's own times take), within the years the
  // form can write.
  const sc::Time utc = t->UTC();
  const year_month_day utcDate{floor<days>(sys_seconds{seconds{utc.UnixSeconds()}})};
  if (utcDate.year() >= year{0} && utcDate.year() <= year{9999}) {
    const std::string z = sc::FormatRFC3339(utc);
    Check(z.ends_with("Z"), "a UTC time without Z", z);
    auto zb = sc::ParseRFC3339(z);
    Check(zb && zb->Equal(*t) && zb->Offset() == 0, "the UTC form names another instant", z);
    auto whole = sc::ParseRFC3339(sc::FormatRFC3339Seconds(utc));
    Check(whole && whole->UnixSeconds() == utc.UnixSeconds() && whole->Nanosecond() == 0,
          "the whole-second form names another second", sc::FormatRFC3339Seconds(utc));
  }
  return 0;
}
