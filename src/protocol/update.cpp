/*
 * Reads release versions, orders them, and checks update manifests and helper results before they
 * are acted on. `compareReleases` and `ValidUpdateResult` both read versions through
 * `releaseParts`, while `ValidateUpdateManifest` uses the matcher from the patterns header, so the
 * two readings of a version must stay in step. The manifest check also rebuilds the download path
 * with `UpdateDownloadPath`, so a change to the escaping changes which manifests pass.
 */
#include "protocol/update.h"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/patterns.h"

namespace sc {

const Error errInvalidUpdateManifest = Error::New("invalid site collector update manifest");

std::optional<std::array<uint32_t, 3>> releaseParts(std::string_view version) {
  // The release pattern, read by hand: "v", then three numbers of one to
  // nine digits without a leading zero, separated by dots. Nine digits
  // always fit 32 bits.
  if (!version.starts_with('v')) return std::nullopt;
  version.remove_prefix(1);
  std::array<uint32_t, 3> parts{};
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t digits = 0;
    uint32_t value = 0;
    while (digits < version.size() && version[digits] >= '0' && version[digits] <= '9') {
      value = value * 10 + static_cast<uint32_t>(version[digits] - '0');
      ++digits;
      // The tenth digit has already been added and may have wrapped the unsigned value, but the
      // text is refused here before that value is used.
      if (digits > 9) return std::nullopt;
    }
    // A lone "0" passes, so "v0.14.3" is read as {0, 14, 3}, while "v0.014.3" is refused at its
    // second number.
    if (digits == 0 || (digits > 1 && version[0] == '0')) return std::nullopt;
    parts[i] = value;
    version.remove_prefix(digits);
    if (i + 1 < parts.size()) {
      if (!version.starts_with('.')) return std::nullopt;
      version.remove_prefix(1);
    }
  }
  if (!version.empty()) return std::nullopt;
  return parts;
}

std::optional<int> compareReleases(std::string_view a, std::string_view b) {
  const auto x = releaseParts(a);
  const auto y = releaseParts(b);
  if (!x || !y) return std::nullopt;
  if (*x == *y) return 0;
  // Arrays compare element by element as numbers: v0.14.3 is newer than v0.9.9 because 14 > 9,
  // where a text comparison would say the opposite.
  return *x > *y ? 1 : -1;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte from 0x80 up formats as two hexadecimal digits and not as a negative
  // number.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain)
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string UpdateDownloadPath(std::string_view platform, std::string_view version) {
  return fmt::format("{}platform={}&version={}", kUpdateDownloadPrefix, QueryEscape(platform), QueryEscape(version));
}

Status ValidateUpdateManifest(const UpdateManifest& m) {
  const bool known = std::find(kUpdatePlatforms.begin(), kUpdatePlatforms.end(), m.Platform) != kUpdatePlatforms.end();
  // The path is compared as exact text, so the same parameters in another order or with another
  // escaping are refused.
  if (m.SchemaVersion != 1 || !MatchesReleaseVersion(m.Version) || !MatchesRevision(m.Commit) || !known ||
      m.Size <= 0 || m.Size > kMaxUpdateSize || !MatchesSHA256(m.SHA256) ||
      m.DownloadPath != UpdateDownloadPath(m.Platform, m.Version))
    return Fail(errInvalidUpdateManifest);
  return Ok();
}

bool ValidUpdateResult(const updateResult& r) {
  return releaseParts(r.Version).has_value() && !r.CompletedAt.IsZero() &&
         (r.State == kUpdateFailed || r.State == kUpdateUpdated || r.State == kUpdateRolledBack);
}

}  // namespace sc
