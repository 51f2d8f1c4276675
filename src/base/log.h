// The process's one log: lines on standard error, each with the date and
// time in front. Logging is rare by design: a failing process writes its
// error here, and a long-running part reports a condition once when it
// begins, not each time it is met.
#pragma once

#include <string_view>

namespace sc {

// Writes `text` as one line (line breaks become blanks). Safe from any
// thread.
void LogLine(std::string_view text);

}  // namespace sc
