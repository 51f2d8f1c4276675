#include "protocol/patterns.h"

#include <regex>
#include <string>

namespace sc {

namespace {

struct Patterns {
  std::regex release{R"(^v(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})$)"};
  std::regex revision{"^[a-f0-9]{40}$"};
  std::regex sha256{"^[a-f0-9]{64}$"};
};

// Compiled on first use, once for the life of the process; std::regex is
// safe for concurrent matching.
const Patterns& Compiled() {
  static const Patterns p;
  return p;
}

bool Whole(std::string_view s, const std::regex& re) {
  // "$" in ECMAScript does not match before a trailing newline, so a full
  // match of the whole text is exact.
  return std::regex_match(s.begin(), s.end(), re);
}

}  // namespace

// The same language as the name pattern, checked without the regular
// expression engine: profile verification tests it a few hundred times per
// profile, where std::regex cost more than the Ed25519 check itself.
bool MatchesNamePattern(std::string_view s) {
  if (s.empty() || s.size() > 48) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
bool MatchesReleaseVersion(std::string_view s) { return Whole(s, Compiled().release); }
bool MatchesRevision(std::string_view s) { return Whole(s, Compiled().revision); }
bool MatchesSHA256(std::string_view s) { return Whole(s, Compiled().sha256); }

}  // namespace sc
