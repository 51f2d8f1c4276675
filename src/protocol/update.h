// The software update records shared with the central server and with the
// update helper: release versions and their order, the release manifest
// the server offers (`UpdateManifest`) with its checks, the verified
// download handed to the update applier (`UpdateCandidate`), the helper's
// outcome file (`updateResult`), the stored automatic-update preference
// (`updatePolicy`) and the names of the update states. Pure: no input or
// output. Each record's field table is its one JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace sc {

// ---- release versions --------------------------------------------------------

// The three numbers of a release version ("v" and three dot-separated
// decimal numbers without leading zeros, at most nine digits each, such as
// "v0.14.3"); nullopt for any other text.
std::optional<std::array<uint32_t, 3>> releaseParts(std::string_view version);

// +1 when `a` is a newer release than `b`, -1 when older, 0 when equal
// (major, then minor, then patch); nullopt when either is not a release
// version. A running version that is not a release version is a
// development build and never updates.
std::optional<int> compareReleases(std::string_view a, std::string_view b);

// ---- the release manifest ------------------------------------------------------

// The largest release file accepted: 64 MiB.
inline constexpr int64_t kMaxUpdateSize = int64_t{64} << 20;

// The platform words a manifest may name. Which one this build installs is
// the update module's `UpdatePlatform()` (collector/update/update_files.h).
inline constexpr std::array<std::string_view, 3> kUpdatePlatforms = {"linux-amd64", "linux-arm64", "windows-amd64"};

// The start of every manifest's download path.
inline constexpr std::string_view kUpdateDownloadPrefix = "/api/v1/site-agent/update/download?";

// The central server's answer to "which release is current for this
// platform"; decoded strictly (unknown keys refused).
struct UpdateManifest {
  int64_t SchemaVersion = 0;  // must be 1
  std::string Version;        // a release version
  std::string Commit;         // 40 lower-case hexadecimal digits
  std::string Platform;       // one of kUpdatePlatforms
  int64_t Size = 0;           // 1 to kMaxUpdateSize bytes
  std::string SHA256;         // 64 lower-case hexadecimal digits
  std::string DownloadPath;   // exactly `UpdateDownloadPath(Platform, Version)`

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// "invalid site collector update manifest"
extern const Error errInvalidUpdateManifest;

// Every rule of the manifest except the comparison of its platform with the
// installing build's, which the check makes first. Fails with
// `errInvalidUpdateManifest`.
Status ValidateUpdateManifest(const UpdateManifest& manifest);

// "/api/v1/site-agent/update/download?platform=P&version=V" with both
// values query-escaped: the one download path a manifest may carry.
std::string UpdateDownloadPath(std::string_view platform, std::string_view version);

// `text` escaped for a URL query value: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX" (upper-case hexadecimal).
std::string QueryEscape(std::string_view text);

// ---- the verified download ------------------------------------------------------

// A downloaded release whose size and SHA-256 digest matched its manifest,
// handed to the update applier. Passed in memory only.
struct UpdateCandidate {
  std::string Version;         // a release version
  std::string ExecutablePath;  // full path of the downloaded executable
  std::string SHA256;          // lower-case hexadecimal digest
  int64_t Size = 0;            // bytes

  friend bool operator==(const UpdateCandidate&, const UpdateCandidate&) = default;
};

// ---- the helper's outcome ----------------------------------------------------------

// The states of an update; `updateResult::State` holds only "updated",
// "failed" or "rolled_back", and "updated" is never shown as a state.
inline constexpr std::string_view kUpdateIdle = "idle";
inline constexpr std::string_view kUpdateChecking = "checking";
inline constexpr std::string_view kUpdateAwaitingPairing = "awaiting_pairing";
inline constexpr std::string_view kUpdateDownloading = "downloading";
inline constexpr std::string_view kUpdateApplying = "applying";
inline constexpr std::string_view kUpdateAvailable = "available";
inline constexpr std::string_view kUpdateUpToDate = "up_to_date";
inline constexpr std::string_view kUpdateFailed = "failed";
inline constexpr std::string_view kUpdateRolledBack = "rolled_back";
inline constexpr std::string_view kUpdateDisabled = "disabled";
inline constexpr std::string_view kUpdateExternal = "external_update_required";
inline constexpr std::string_view kUpdateDevelopmentBuild = "development_build";
inline constexpr std::string_view kUpdateUpdated = "updated";

// The outcome of one helper or recovery run, the file "update-result.json"
// of the staging folder; decoded strictly.
struct updateResult {
  std::string Version;  // the release the helper tried to install
  std::string State;    // "updated", "failed" or "rolled_back"
  std::string Error;    // the helper's result code; left out when empty
  Time CompletedAt;     // when the helper finished; the zero time is unset

  friend bool operator==(const updateResult&, const updateResult&) = default;
};

// The rules a result read back must pass: a release version, a completion
// time, and one of the three states.
bool ValidUpdateResult(const updateResult& result);

// ---- the automatic-update preference ----------------------------------------------

// The state key of the stored preference.
inline constexpr std::string_view kUpdatePolicyKey = "software-update-policy";

struct updatePolicy {
  bool Enabled = true;

  friend bool operator==(const updatePolicy&, const updatePolicy&) = default;
};

}  // namespace sc

namespace sc::json {

template <>
struct Fields<UpdateManifest> {
  static constexpr auto list = std::make_tuple(
      Field("schema_version", &UpdateManifest::SchemaVersion), Field("version", &UpdateManifest::Version),
      Field("commit", &UpdateManifest::Commit), Field("platform", &UpdateManifest::Platform),
      Field("size", &UpdateManifest::Size), Field("sha256", &UpdateManifest::SHA256),
      Field("download_path", &UpdateManifest::DownloadPath));
};

template <>
struct Fields<UpdateCandidate> {
  static constexpr auto list = std::make_tuple(
      Field("version", &UpdateCandidate::Version), Field("executable_path", &UpdateCandidate::ExecutablePath),
      Field("sha256", &UpdateCandidate::SHA256), Field("size", &UpdateCandidate::Size));
};

template <>
struct Fields<updateResult> {
  static constexpr auto list =
      std::make_tuple(Field("version", &updateResult::Version), Field("state", &updateResult::State),
                      Field("error", &updateResult::Error, kOmitEmpty),
                      Field("completed_at", &updateResult::CompletedAt));
};

template <>
struct Fields<updatePolicy> {
  static constexpr auto list = std::make_tuple(Field("enabled", &updatePolicy::Enabled));
};

}  // namespace sc::json
