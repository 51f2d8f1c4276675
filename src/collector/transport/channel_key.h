// The endpoint key that names one controller endpoint.
#pragma once

#include <string>

#include "protocol/telemetry.h"

namespace sc {

// "host:port" with the host trimmed of surrounding white space,
// lower-cased, one trailing dot removed and, when it is an IP address,
// replaced by its canonical text (IPv4 dotted decimal, IPv6 in the shortest
// RFC 5952 form); a host containing a colon is bracketed ("[::1]:502").
// Two settings with the same key talk to the same Modbus endpoint: the
// register reader pools one connection per key and the scheduler keeps one
// user per key.
std::string channelKey(const Settings& settings);

}  // namespace sc
