#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace sc {

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line(text);
  for (auto& c : line)
    if (c == '\n') c = ' ';
  static std::mutex mu;
  std::lock_guard lock(mu);
  fmt::print(stderr, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, line);
  std::fflush(stderr);
}

}  // namespace sc
