/*
 * Reduces the spellings of a host to one text, so that " PLC1.Local. " with port 502 gives
 * "plc1.local:502".
 */
#include "collector/transport/channel_key.h"

#include <string_view>

#include <fmt/core.h>

#include "platform/tcp.h"

namespace sc {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

}  // namespace

std::string channelKey(const Settings& settings) {
  std::string_view h = settings.Host;
  const auto first = h.find_first_not_of(kSpace);
  h = first == std::string_view::npos ? std::string_view() : h.substr(first, h.find_last_not_of(kSpace) - first + 1);
  std::string host(h);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Done before the address check, so that "10.0.0.1." is also offered to CanonicalIP as a plain
  // address.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (auto ip = CanonicalIP(host)) host = std::move(*ip);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, settings.Port);
  return fmt::format("{}:{}", host, settings.Port);
}

}  // namespace sc
