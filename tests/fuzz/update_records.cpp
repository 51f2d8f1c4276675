// Fuzzes the decoding of the software update's records: the release
// manifest the central server offers (decoded strictly, then judged by its
// rules), the helper's result file and plan as they are read back from the
// staging folder, the stored automatic-update preference, and release
// versions with their order.
//
// Input: one selector byte, then the text (for versions: two texts split at
// the first line feed).
//
// Checked: every record decoder agrees with itself and is stable through
// the canonical encoding (fuzz_util.h); the manifest's rules and the
// result's rules accept exactly what this harness's own model of them
// accepts; the hand-written release version reader agrees with the
// version pattern and with a model, and the order of two versions is the
// order of their numbers, the same read either way round.
#include <algorithm>
#include <string>

#include "app/update.h"
#include "fuzz_util.h"
#include "protocol/patterns.h"
#include "protocol/update.h"

namespace {

using sc::fuzz::Check;

bool Hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "v" and three numbers of one to nine digits without a leading zero.
std::optional<std::array<uint32_t, 3>> ModelVersion(std::string_view s) {
  if (s.empty() || s[0] != 'v') return std::nullopt;
  s.remove_prefix(1);
  std::array<uint32_t, 3> parts{};
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? s.find('.') : s.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view number = s.substr(0, end);
    if (number.empty() || number.size() > 9 || (number.size() > 1 && number[0] == '0') ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    parts[i] = static_cast<uint32_t>(std::stoul(std::string(number)));
    s.remove_prefix(i < 2 ? end + 1 : end);
  }
  return parts;
}

void Manifest(std::string_view text) {
  auto m = sc::fuzz::CheckDecode<sc::UpdateManifest>(text, sc::json::Mode::kStrict);
  if (!m) return;
  const bool known = std::find(sc::kUpdatePlatforms.begin(), sc::kUpdatePlatforms.end(), m->Platform) !=
                     sc::kUpdatePlatforms.end();
  // The platform words and release versions need no escaping.
  const bool model = m->SchemaVersion == 1 && ModelVersion(m->Version) && Hex(m->Commit, 40) && known &&
                     m->Size >= 1 && m->Size <= (int64_t{64} << 20) && Hex(m->SHA256, 64) &&
                     m->DownloadPath == "/api/v1/site-agent/update/download?platform=" + m->Platform +
                                            "&version=" + m->Version;
  const sc::Status valid = sc::ValidateUpdateManifest(*m);
  Check(valid.has_value() == model, valid ? "a manifest against the rules passes" : "a manifest by the rules fails",
        sc::json::Encode(*m));
}

void Result(std::string_view text) {
  auto r = sc::fuzz::CheckDecode<sc::updateResult>(text, sc::json::Mode::kStrict);
  if (!r) return;
  const bool model = ModelVersion(r->Version) && !r->CompletedAt.IsZero() &&
                     (r->State == "updated" || r->State == "failed" || r->State == "rolled_back");
  Check(sc::ValidUpdateResult(*r) == model, "the result's rules disagree with the model", sc::json::Encode(*r));
}

void Versions(std::string_view text) {
  const size_t nl = text.find('\n');
  const std::string_view a = text.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  for (std::string_view v : {a, b}) {
    const auto parts = sc::releaseParts(v);
    Check(parts == ModelVersion(v), "the version reader disagrees with the model", v);
    Check(parts.has_value() == sc::MatchesReleaseVersion(v), "the version reader disagrees with the pattern", v);
  }
  const auto ab = sc::compareReleases(a, b);
  const auto ba = sc::compareReleases(b, a);
  const auto x = ModelVersion(a), y = ModelVersion(b);
  Check(ab.has_value() == (x && y), "versions compared that are not both release versions");
  if (!ab) return;
  Check(ba.has_value() && *ba == -*ab, "the order differs read the other way round");
  const int want = *x < *y ? -1 : *x > *y ? 1 : 0;
  Check(*ab == want, "the order is not the order of the numbers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sc::fuzz::Input in(data, size);
  const uint8_t selector = in.Byte();
  const std::string_view text = in.Rest();
  switch (selector % 5) {
    case 0: Manifest(text); break;
    case 1: Result(text); break;
    case 2: (void)sc::fuzz::CheckDecode<sc::app::binaryUpdatePlan>(text, sc::json::Mode::kStrict); break;
    case 3: (void)sc::fuzz::CheckDecode<sc::updatePolicy>(text, sc::json::Mode::kLenient); break;
    default: Versions(text); break;
  }
  return 0;
}
