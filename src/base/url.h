// URL and IP address parsing, free of any I/O.
//
// `ParseURL` splits an absolute or relative URL into the parts that the
// origin and reference checks look at (RFC 3986 syntax): a scheme (lower
// case), an authority with optional user information, host and port, a
// path, and whether a query or fragment is present at all ("https://h/?"
// has an empty query). It refuses control characters and spaces, a host
// with characters outside the URL host syntax, an unclosed IPv6 literal and
// a port that is not decimal digits. Percent escapes are checked but kept
// as written.
//
// `ParseIP` reads an IPv4 address in dotted decimal (no leading zeros) or
// an IPv6 address (with "::" and an embedded IPv4 tail; no zone).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sc {

struct ParsedURL {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string host;  // as written, with brackets and port: "[::1]:8443"
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
  // Text after a scheme that is not followed by "//" or "/" ("mailto:x").
  std::string opaque;

  // The host without port and IPv6 brackets: "::1", "bridge.example".
  std::string Hostname() const;
  // The port text (empty when none).
  std::string Port() const;
};

Result<ParsedURL> ParseURL(std::string_view text);

// An IP address, IPv4 held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
struct IPAddress {
  std::array<uint8_t, 16> bytes{};

  bool IsIPv4() const;  // also true for an IPv6 text of a mapped address
  // 127.0.0.0/8 and ::1.
  bool IsLoopback() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
  bool IsPrivate() const;
};

std::optional<IPAddress> ParseIP(std::string_view text);

}  // namespace sc
