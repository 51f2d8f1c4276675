/*
 * Trims a system message to the common form and prefixes the operation.
 */
#include "platform/system_error.h"

namespace sc {

Error SystemError(std::string_view op, std::string message) {
  // Strips a mixed tail one character at a time: "Denied.\r\n" loses \n, \r, then the period.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                              message.back() == ' '))
    message.pop_back();
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z')
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  if (op.empty()) return Error::New(std::move(message));
  return Error::New(fmt::format("{}: {}", op, message));
}

}  // namespace sc
