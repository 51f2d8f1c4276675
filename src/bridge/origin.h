// Which control bridge origins the collector may talk to.
//
// An origin is a scheme ("https", or "http" inside the private service
// network), a host and an optional port, with no user information, query,
// fragment or path other than "/". Plain HTTP is allowed only to
// "localhost", to one of the private service network's host names (a
// setting), or to a loopback or private IP address (10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, fc00::/7), so a command secret never
// crosses a public network unencrypted. The check needs no connection: a
// refused origin is refused before anything is sent.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace sc::bridge {

// The host names of the private service network that may be reached over
// plain HTTP; matched exactly.
using ServiceHostNames = std::array<std::string, 3>;
inline const ServiceHostNames kDefaultServiceHostNames = {"control-bridge", "control-bridge.internal",
                                                          "site-command-bridge"};

// "independent command bridge unavailable" unless `origin` parses as an
// origin; "command bridge requires HTTPS outside the private service
// network" for plain HTTP to any other host. Gives the parsed origin.
Result<ParsedURL> CheckOrigin(std::string_view origin, std::span<const std::string> serviceHostNames);

}  // namespace sc::bridge
