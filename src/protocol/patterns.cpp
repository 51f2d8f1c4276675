#include "protocol/patterns.h"

#include <regex>
#include <string>

namespace sc {

namespace {

struct Patterns {
  std::regex name{"^[A-Za-z0-9_-]{1,48}$"};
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

bool MatchesNamePattern(std::string_view s) { return Whole(s, Compiled().name); }
bool MatchesReleaseVersion(std::string_view s) { return Whole(s, Compiled().release); }
bool MatchesRevision(std::string_view s) { return Whole(s, Compiled().revision); }
bool MatchesSHA256(std::string_view s) { return Whole(s, Compiled().sha256); }

}  // namespace sc
