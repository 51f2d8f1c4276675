/*
 * Cuts URL text into its parts and turns IP address text into 16 bytes. ParseURL takes off
 * fragment and query, then scheme and authority, and lets CheckHost judge the host before storing
 * it; Hostname and Port cut that stored text again and rely on the shape CheckHost has
 * established. ParseIP picks a parser by the presence of a colon and stores IPv4 in mapped form,
 * which IsLoopback and IsPrivate test for first.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace sc {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved and sub-delimiter characters and "%" of a registered name.
bool IsHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%4" fails because i + 2 reaches the size, while "%41"
    // passes and the scan resumes after it.
    if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsDigit);
}

// Host and optional port of an authority without user information.
Status CheckHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("invalid URL: missing ']' in host");
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail("invalid URL: invalid port after IPv6 host");
      port = rest.substr(1);
    }
    const std::string_view literal = host.substr(1, close - 1);
    for (char c : literal)
      if (!IsHexDigit(c) && c != ':' && c != '.' && c != '%') return Fail("invalid URL: invalid IPv6 host");
  } else {
    // The last colon starts the port. An unbracketed "::1" splits into name ":" and port "1" and
    // is refused, since a colon is no host character.
    const size_t colon = host.rfind(':');
    std::string_view name = host;
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    for (char c : name)
      if (!IsHostChar(c)) return Fail("invalid URL: invalid character in host name");
    if (!ValidEscapes(name)) return Fail("invalid URL: invalid escape in host name");
  }
  if (!AllDigits(port)) return Fail("invalid URL: invalid port");
  return Ok();
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    while (n < s.size() && IsDigit(s[n])) ++n;
    // At most three digits keep v at 999 or less, so from_chars cannot overflow; "0" is accepted
    // and "01" is not.
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return std::nullopt;
    unsigned v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    if (v > 255) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Writes the groups from the front and only notes where "::" stood; the gap is opened at the end,
// once it is known how many bytes follow it.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int filled = 0;      // bytes written
  int ellipsis = -1;   // byte index of "::"
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  while (filled < 16) {
    // An IPv4 tail takes the last four bytes.
    size_t n = 0;
    while (n < s.size() && IsHexDigit(s[n])) ++n;
    if (n < s.size() && s[n] == '.') {
      // Without "::" the tail must land exactly on bytes 12 to 15; with it, four bytes must still
      // fit.
      if (filled > 12 || (ellipsis < 0 && filled != 12)) return std::nullopt;
      auto v4 = ParseIPv4(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + filled);
      filled += 4;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return std::nullopt;
    unsigned v = 0;
    std::from_chars(s.data(), s.data() + n, v, 16);
    out[filled++] = static_cast<uint8_t>(v >> 8);
    out[filled++] = static_cast<uint8_t>(v & 0xFF);
    s.remove_prefix(n);
    if (s.empty()) break;
    // A lone colon at the end, as in "1:", is refused here, which also keeps the next front() on a
    // non-empty view.
    if (s.front() != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s.front() == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (filled < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Bytes written after "::" move to the end and zeros fill the gap: "1::2" has filled 4 and
    // ellipsis 2, so its last two bytes go to 14 and 15.
    const int move = filled - ellipsis;
    std::array<uint8_t, 16> expanded{};
    std::copy(out.begin(), out.begin() + ellipsis, expanded.begin());
    std::copy(out.begin() + ellipsis, out.begin() + filled, expanded.begin() + (16 - move));
    out = expanded;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

std::string ParsedURL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string ParsedURL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos || close + 1 >= h.size()) return {};
    // Skips "]" and the colon that CheckHost requires after it; for "[::1]:" the start equals the
    // size and the result is empty.
    return std::string(h.substr(close + 2));
  }
  const size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

Result<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ') return Fail("invalid URL: control character or space");
  }
  ParsedURL u;
  std::string_view rest = text;
  // The fragment goes first because it may contain "?": "/a#b?c" has no query and the fragment
  // "b?c". Removing both before the rest is split keeps a ":", "/" or "@" inside them from being
  // taken for a delimiter.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return Fail("invalid URL: missing protocol scheme");
      u.scheme = rest.substr(0, i);
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](char x) { return static_cast<char>(std::tolower(static_cast<unsigned char>(x))); });
      rest.remove_prefix(i + 1);
      break;
    }
    // Anything else, such as the "/" in "/a:b", ends the search, so a later colon stays in the
    // path.
    if (IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    break;  // no scheme: a relative reference
  }
  // Without a slash after the scheme there is no authority or path to split: "localhost:80" reads
  // as scheme "localhost" and opaque "80".
  if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.opaque = rest;
    return u;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.hasAuthority = true;
    // The last "@" ends the user information, so "a@b@h" has host "h". Its text is dropped and
    // only its presence recorded.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserInfo = true;
      authority.remove_prefix(at + 1);
    }
    SC_TRY(CheckHost(authority));
    u.host = authority;
  }
  if (!ValidEscapes(rest)) return Fail("invalid URL: invalid escape in path");
  u.path = rest;
  return u;
}

bool IPAddress::IsIPv4() const {
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

bool IPAddress::IsLoopback() const {
  if (IsIPv4()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool IPAddress::IsPrivate() const {
  if (IsIPv4()) {
    const uint8_t a = bytes[12], b = bytes[13];
    // Masking the low four bits accepts 16 to 31 as second byte: 31 & 0xF0 is 16, but 32 & 0xF0 is
    // 32.
    return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
  }
  return (bytes[0] & 0xFE) == 0xFC;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress ip;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseIPv4(text);
    if (!v4) return std::nullopt;
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    std::copy(v4->begin(), v4->end(), ip.bytes.begin() + 12);
    return ip;
  }
  auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  ip.bytes = *v6;
  return ip;
}

}  // namespace sc
