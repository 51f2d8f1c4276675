// The system's error codes as `Error` values, alike on every system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sc {

// "op: message" (just the message when `op` is empty) with the message's
// first letter lower-cased and its closing period and line end removed, as
// every internal error text is.
Error SystemError(std::string_view op, std::string message);

// "op: " and the system's text of error `code` (an errno value, or a
// Windows or Winsock error code). The errors met most ("connection
// refused", "no such file or directory", ...) read the same on every system.
Error SystemError(std::string_view op, int code);

// The calling thread's last error code (errno, or GetLastError()).
int LastSystemError();

}  // namespace sc
