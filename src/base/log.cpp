#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/time.h"

namespace sc {

void LogLine(std::string_view text) {
  // The local date and time in front ("2026/11/06 09:43:53 "), from the
  // RFC 3339 form of the instant at the local zone's offset.
  const Time now = Now();
  const std::string local = FormatRFC3339Seconds(now.WithOffset(LocalZone(now).offsetSeconds));
  std::string line(text);
  for (auto& c : line)
    if (c == '\n') c = ' ';
  static std::mutex mu;
  std::lock_guard lock(mu);
  fmt::print(stderr, "{}/{}/{} {} {}\n", local.substr(0, 4), local.substr(5, 2), local.substr(8, 2),
             local.substr(11, 8), line);
  std::fflush(stderr);
}

}  // namespace sc
