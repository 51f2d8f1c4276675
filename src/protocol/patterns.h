// The shared text patterns, compiled once. Each must match the whole text.
#pragma once

#include <string_view>

namespace sc {

// 1 to 48 ASCII letters, digits, underscores or hyphens.
bool MatchesNamePattern(std::string_view s);
// A release version such as "v0.14.3".
bool MatchesReleaseVersion(std::string_view s);
// A source revision: 40 lower-case hexadecimal digits.
bool MatchesRevision(std::string_view s);
// A SHA-256 digest: 64 lower-case hexadecimal digits.
bool MatchesSHA256(std::string_view s);

}  // namespace sc
