/*
 * Checks how update releases are ordered and how the update manifest, the update result and the
 * update policy are encoded, decoded and validated. Decoding and validating are separate steps:
 * strict decoding refuses unknown members and wrong types, and the validators then judge the
 * values. The manifest cases start from one valid manifest and change it, so the valid example has
 * to stay consistent in itself.
 */
#include "protocol/update.h"

#include <string>

#include <gtest/gtest.h>

#include "protocol/patterns.h"

namespace sc {
namespace {

// A manifest that passes validation. DownloadPath repeats Platform and Version, so whoever changes
// one of those must change the path as well.
UpdateManifest Manifest() {
  UpdateManifest m;
  m.SchemaVersion = 1;
  m.Version = "v0.15.0";
  m.Commit = std::string(40, 'a');
  m.Platform = "windows-amd64";
  m.Size = 1234;
  m.SHA256 = std::string(64, 'f');
  m.DownloadPath = "/api/v1/site-agent/update/download?platform=windows-amd64&version=v0.15.0";
  return m;
}

TEST(ReleaseVersionTest, PartsAndOrder) {
  EXPECT_EQ(releaseParts("v0.14.3"), (std::array<uint32_t, 3>{0, 14, 3}));
  // Nine digits is the longest number allowed, and 999999999 still fits in 32 bits, so the parts
  // cannot overflow.
  EXPECT_EQ(releaseParts("v999999999.0.999999999"), (std::array<uint32_t, 3>{999999999, 0, 999999999}));
  struct Order {
    const char* a;
    const char* b;
    // 1, 0 or -1 as a is newer than, equal to or older than b; empty when either text is not a
    // release version, so a caller cannot mistake a bad version for an old one.
    std::optional<int> want;
  };
  const Order cases[] = {
      {"v0.14.10", "v0.14.9", 1},  // numbers, not text
      {"v0.14.9", "v0.14.10", -1},
      {"v0.14.3", "v0.14.3", 0},
      {"v1.0.0", "v0.999999999.999999999", 1},  // major first
      {"v0.15.0", "v0.14.99", 1},               // then minor
      {"v0.14.3", "v0.15.0", -1},
      {"v01.2.3", "v0.14.3", std::nullopt},  // leading zero
      {"0.14.3", "v0.14.3", std::nullopt},   // no "v"
      {"v0.14.3", "dev", std::nullopt},
      {"v0.14.3", "", std::nullopt},
      {"v1234567890.0.0", "v0.0.0", std::nullopt},  // ten digits
      {"v0.14", "v0.14.0", std::nullopt},
      {"v0.14.3.1", "v0.14.3", std::nullopt},
      {"v0.14.3 ", "v0.14.3", std::nullopt},
      {"v0.14.3\n", "v0.14.3", std::nullopt},
      {"v0..3", "v0.0.3", std::nullopt},
      {"v+1.0.0", "v1.0.0", std::nullopt},
      {"V0.14.3", "v0.14.3", std::nullopt},
  };
  for (const Order& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareReleases(c.a, c.b), c.want);
    // The hand-written reader and the shared pattern agree.
    EXPECT_EQ(releaseParts(c.a).has_value(), MatchesReleaseVersion(c.a));
  }
}

TEST(UpdateManifestTest, EveryRuleOfTheManifestIsChecked) {
  ASSERT_TRUE(ValidateUpdateManifest(Manifest()));
  // A manifest for another platform passes here: comparing the platform with
  // this build's is the check's own first step.
  UpdateManifest linux = Manifest();
  linux.Platform = "linux-amd64";
  // The path has to follow the new platform, or the manifest would be refused for the mismatch.
  linux.DownloadPath = "/api/v1/site-agent/update/download?platform=linux-amd64&version=v0.15.0";
  EXPECT_TRUE(ValidateUpdateManifest(linux));

  struct Case {
    const char* what;
    // Edits a fresh valid manifest in place, so one case cannot affect the next.
    std::function<void(UpdateManifest&)> change;
  };
  const Case cases[] = {
      {"schema 2", [](UpdateManifest& m) { m.SchemaVersion = 2; }},
      {"schema 0", [](UpdateManifest& m) { m.SchemaVersion = 0; }},
      {"development version", [](UpdateManifest& m) { m.Version = "dev"; }},
      {"upper-case commit", [](UpdateManifest& m) { m.Commit = std::string(40, 'A'); }},
      {"short commit", [](UpdateManifest& m) { m.Commit = std::string(39, 'a'); }},
      {"unknown platform", [](UpdateManifest& m) { m.Platform = "darwin-arm64"; }},
      {"size 0", [](UpdateManifest& m) { m.Size = 0; }},
      {"negative size", [](UpdateManifest& m) { m.Size = -1; }},
      {"size 67108865", [](UpdateManifest& m) { m.Size = 67108865; }},
      {"upper-case digest", [](UpdateManifest& m) { m.SHA256 = std::string(64, 'F'); }},
      {"63-digit digest", [](UpdateManifest& m) { m.SHA256 = std::string(63, 'f'); }},
      {"query keys in the other order",
       [](UpdateManifest& m) {
         // The path is compared as text, so the same parameters in another order are refused.
         m.DownloadPath = "/api/v1/site-agent/update/download?version=v0.15.0&platform=windows-amd64";
       }},
      {"another version in the path",
       [](UpdateManifest& m) {
         m.DownloadPath = "/api/v1/site-agent/update/download?platform=windows-amd64&version=v0.15.1";
       }},
      {"another path",
       [](UpdateManifest& m) {
         m.DownloadPath = "/api/v1/site-agent/update/get?platform=windows-amd64&version=v0.15.0";
       }},
      {"an absolute URL",
       [](UpdateManifest& m) {
         // The path must begin at the root of the server, so a manifest cannot name another host.
         m.DownloadPath = "https://elsewhere.example/api/v1/site-agent/update/download?platform=windows-amd64&version=v0.15.0";
       }},
      {"a further parameter",
       [](UpdateManifest& m) { m.DownloadPath += "&x=1"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateManifest m = Manifest();
    c.change(m);
    auto st = ValidateUpdateManifest(m);
    ASSERT_FALSE(st);
    // The broken rules share one error value and one text, so a caller can test for the error but
    // cannot learn from it which rule failed.
    EXPECT_TRUE(Is(st.error(), errInvalidUpdateManifest));
    EXPECT_EQ(st.error().text(), "invalid site collector update manifest");
  }
  UpdateManifest largest = Manifest();
  // 64 * 1024 * 1024 = 67108864 is the largest size that passes; the case with one byte more is
  // refused above.
  largest.Size = 67108864;
  EXPECT_TRUE(ValidateUpdateManifest(largest)) << "64 MiB exactly is allowed";
}

TEST(UpdateManifestTest, DecodedStrictlyWithItsOwnKeys) {
  const std::string text = json::Encode(Manifest());
  EXPECT_EQ(text,
            R"({"schema_version":1,"version":"v0.15.0","commit":")" + std::string(40, 'a') +
                R"(","platform":"windows-amd64","size":1234,"sha256":")" + std::string(64, 'f') +
                R"(","download_path":"/api/v1/site-agent/update/download?platform=windows-amd64\u0026version=v0.15.0"})");
  UpdateManifest back;
  ASSERT_TRUE(json::DecodeStrict(text, back));
  EXPECT_EQ(back, Manifest());

  UpdateManifest refused;
  // Cuts off the closing brace and adds a further member, so the text is valid JSON and is refused
  // for the unknown key alone.
  EXPECT_FALSE(json::DecodeStrict(text.substr(0, text.size() - 1) + R"(,"signature":"x"})", refused))
      << "an extra key";
  EXPECT_FALSE(json::DecodeStrict(text + " {}", refused)) << "a trailing value";
  EXPECT_FALSE(json::DecodeStrict(text + " 1", refused)) << "a trailing value";
  EXPECT_FALSE(json::DecodeStrict(R"({"size":1.5})", refused)) << "a fraction";
  EXPECT_FALSE(json::DecodeStrict(R"({"size":"12"})", refused)) << "a text for a number";
  EXPECT_TRUE(json::DecodeStrict(text + " \n", refused)) << "white space after the value";
}

TEST(UpdateManifestTest, QueryValuesAreEscaped) {
  EXPECT_EQ(QueryEscape("windows-amd64"), "windows-amd64");
  // A space becomes a plus sign, and é is escaped byte by byte as its two UTF-8 bytes C3 A9, while
  // the tilde stays as it is.
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  // The platform is escaped when the path is built, so a space in it cannot break the query.
  EXPECT_EQ(UpdateDownloadPath("x y", "v1.0.0"), "/api/v1/site-agent/update/download?platform=x+y&version=v1.0.0");
}

TEST(UpdateResultTest, DecodedStrictlyAndChecked) {
  updateResult r;
  ASSERT_TRUE(json::DecodeStrict(R"({"version":"v0.15.0","state":"rolled_back","error":"updated_service_unhealthy",)"
                                 R"("completed_at":"2026-11-06T09:43:53.5Z"})",
                                 r));
  EXPECT_TRUE(ValidUpdateResult(r));
  EXPECT_EQ(json::Encode(r), R"({"version":"v0.15.0","state":"rolled_back","error":"updated_service_unhealthy",)"
                             R"("completed_at":"2026-11-06T09:43:53.5Z"})");
  // An empty error is left out of the JSON instead of being written as an empty string.
  r.Error.clear();
  r.State = "updated";
  EXPECT_EQ(json::Encode(r), R"({"version":"v0.15.0","state":"updated","completed_at":"2026-11-06T09:43:53.5Z"})");

  updateResult other;
  EXPECT_FALSE(json::DecodeStrict(R"({"version":"v0.15.0","state":"failed","completed_at":"2026-11-06T09:43:53Z",)"
                                  R"("x":1})",
                                  other));
  struct Case {
    const char* json;
    // The verdict of ValidUpdateResult, not of the decoder.
    bool valid;
  };
  // Among these states only failed and updated pass, besides rolled_back above; applying is
  // refused. A missing or null completed_at decodes without complaint and is caught by the
  // validation, as is a version that is not a release.
  const Case cases[] = {
      {R"({"version":"v0.15.0","state":"failed","completed_at":"2026-11-06T09:43:53Z"})", true},
      {R"({"version":"v0.15.0","state":"updated","completed_at":"2026-11-06T09:43:53Z"})", true},
      {R"({"version":"v0.15.0","state":"applying","completed_at":"2026-11-06T09:43:53Z"})", false},
      {R"({"version":"dev","state":"failed","completed_at":"2026-11-06T09:43:53Z"})", false},
      {R"({"version":"v0.15.0","state":"failed"})", false},
      {R"({"version":"v0.15.0","state":"failed","completed_at":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    updateResult decoded;
    // Each case must decode, so that a refusal below comes from the validator.
    ASSERT_TRUE(json::DecodeStrict(c.json, decoded));
    EXPECT_EQ(ValidUpdateResult(decoded), c.valid);
  }
}

TEST(UpdatePolicyTest, OneKeyOnByDefault) {
  // A default-constructed policy has updates switched on, so code that finds no policy and uses
  // the default enables them.
  EXPECT_TRUE(updatePolicy{}.Enabled);
  EXPECT_EQ(json::Encode(updatePolicy{false}), R"({"enabled":false})");
  // The key is written out here so that changing the constant fails the test; a policy kept under
  // the old name would no longer be found.
  EXPECT_EQ(kUpdatePolicyKey, "software-update-policy");
}

}  // namespace
}  // namespace sc
