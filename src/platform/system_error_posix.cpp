/*
 * Takes the text from strerror; the string overload trims and prefixes it.
 */
#include <cerrno>
#include <cstring>

#include "platform/system_error.h"

namespace sc {

Error SystemError(std::string_view op, int code) { return SystemError(op, std::string(std::strerror(code))); }

int LastSystemError() { return errno; }

}  // namespace sc
