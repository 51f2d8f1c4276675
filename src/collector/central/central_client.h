// The collector's client of the central server's site-agent API.
//
// JSON over HTTPS under "/api/v1/site-agent" at the pairing's server
// origin, authenticated by the pairing's bearer token. Every operation is
// given the current `Identity`: its `Server` gives the origin and its
// `Token` the credential. Requests go through the platform HTTP client
// with a 15 s overall limit; redirects are never followed (a redirect fails
// the request), response bodies are bounded while they are read (4 MiB for
// answers, 4,096 bytes are enough for a refusal), and any failure of the
// exchange itself is the one error `errCentralConnection`.
//
// `Configuration` keeps the last full configuration with its ETag and asks
// conditionally while the server, site collector and token stay the same,
// so a refresh that finds nothing new costs a 304 without a body.
//
// Software updates (central_update.cpp) go to an HTTPS origin only:
// `UpdateManifest` asks which release is current for a platform, and
// `downloadUpdate` streams the release into a new "candidate-" folder of
// the staging folder, checking its size and SHA-256 digest as the bytes
// arrive, so that the file is never held in memory and never read past one
// byte beyond its announced size.
//
// All operations may be called from several threads at once;
// `Configuration` calls are serialised by `configurationMu`, which also
// guards the cache.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "collector/central/central_api.h"
#include "collector/runtime/identity.h"
#include "platform/http_client.h"
#include "protocol/batch.h"
#include "protocol/central_messages.h"
#include "protocol/telemetry.h"
#include "protocol/update.h"

namespace sc {

// "software updates require the paired HTTPS server": the paired origin is
// plain HTTP (which the rest of the central link accepts on loopback).
extern const Error errUpdateNeedsHTTPS;
// "invalid software update manifest": the manifest answer does not decode
// as exactly one manifest without unknown keys.
extern const Error errInvalidUpdateManifestAnswer;

// The operator messages of a failed download; each is also the text of its
// error (see `IsUpdateDownloadError`).
inline constexpr std::string_view kUpdateFolderUnavailable = "The protected Windows update folder is unavailable.";
inline constexpr std::string_view kUpdateFolderNotCreated = "Windows could not create a temporary update folder.";
inline constexpr std::string_view kUpdateFileNotCreated = "Windows could not create the downloaded update file.";
inline constexpr std::string_view kUpdateSizeDiffers = "The download size differs from the central release.";
inline constexpr std::string_view kUpdateChecksumDiffers = "The downloaded update did not match the release checksum.";
inline constexpr std::string_view kUpdateNotSaved = "Windows could not finish saving the downloaded update.";
// "The update download timed out after receiving %d of %d bytes." and
// "The update download did not complete at the expected size (%d of %d
// bytes)." with the bytes received and the expected size.
std::string UpdateDownloadTimedOut(int64_t received, int64_t size);
std::string UpdateDownloadIncomplete(int64_t received, int64_t size);

// True for a failure of `downloadUpdate` whose text is an operator message
// of its own; false for a failure of the request itself (connection, HTTP
// status), for which the caller shows its general message.
bool IsUpdateDownloadError(const Error& err);

// How one request of the central client reads its answer.
struct CentralRequestOptions {
  size_t maxBodyBytes = 4u << 20;
  HTTPBodySink sink;    // streams the body instead of keeping it
  Duration timeout{0};  // zero: the HTTP client's limit
};

// One configuration request's outcome, without copying the configuration:
// the configuration as last received in full (shared, never changed), and
// the server's time of this answer.
struct ConfigurationFetch {
  std::shared_ptr<const sc::Configuration> configuration;
  Time serverTime;
  bool notModified = false;  // the server answered 304
};

class CentralClient {
 public:
  static constexpr Duration kRequestLimit = std::chrono::seconds(15);
  static constexpr size_t kMaxResponseBytes = 4u << 20;
  static constexpr size_t kMaxErrorBytes = 4096;
  static constexpr size_t kMaxUpdateManifestBytes = 65536;
  static constexpr Duration kUpdateManifestLimit = std::chrono::seconds(30);
  static constexpr Duration kUpdateDownloadLimit = std::chrono::seconds(600);

  using RequestOptions = CentralRequestOptions;

  CentralClient();

  // The HTTP client requests go through. Absent: a client with the 15 s
  // limit and the system's trusted roots only.
  std::shared_ptr<HTTPClient> HTTP;

  // The overall limits of the two update requests. The HTTP client's own
  // limit is what a request without one gets, not a cap, so each update
  // request sets its own: 30 s for the manifest, 600 s for the download.
  // Tests shorten them; set before use.
  Duration UpdateManifestLimit = kUpdateManifestLimit;
  Duration UpdateDownloadLimit = kUpdateDownloadLimit;

  // ---- operations -----------------------------------------------------------

  // Pairs through a one-time code; the identity's token must be empty (no
  // "Authorization" header is sent). Gives `identity` with the server's
  // site collector id and token.
  Result<sc::Identity> Enroll(const Context& ctx, const sc::Identity& identity, const EnrollmentRequest& request);

  // The site configuration: the cached one, with the server's time, when
  // the server answers 304; a 401 or 403 forgets the ETag.
  Result<sc::Configuration> Configuration(const Context& ctx, const sc::Identity& identity);

  // The same exchange, handing out the cached configuration itself: a 304
  // gives the very object of the last full answer, which lets a caller that
  // has already applied it skip comparing it again.
  Result<ConfigurationFetch> FetchConfiguration(const Context& ctx, const sc::Identity& identity);

  Result<std::vector<Acknowledgement>> Upload(const Context& ctx, const sc::Identity& identity,
                                              const std::vector<Observation>& observations);
  Status Heartbeat(const Context& ctx, const sc::Identity& identity, const sc::Heartbeat& heartbeat);
  Result<std::vector<DiagnosticJob>> Diagnostics(const Context& ctx, const sc::Identity& identity);
  Status DiagnosticResult(const Context& ctx, const sc::Identity& identity, const sc::DiagnosticResult& result);

  // The release the server offers for `platform`: GET "/update?platform="
  // and the query-escaped platform, read to at most 65,536 bytes and decoded
  // strictly. An HTTP origin fails with `errUpdateNeedsHTTPS` before
  // anything is sent; a status other than 200 is `centralHTTPError`; a body
  // that is not exactly one manifest is `errInvalidUpdateManifestAnswer`.
  // The manifest's own rules are the caller's to check.
  Result<sc::UpdateManifest> UpdateManifest(const Context& ctx, const sc::Identity& identity,
                                            std::string_view platform);

  // Downloads the release of `manifest` (checked by the caller) into a new
  // folder "candidate-" + random of the existing folder `stagingFolder`, as
  // `UpdateExecutableName()`, created exclusively and private (0600). The
  // body goes to the file and through SHA-256 in one pass, read to at most
  // the manifest's size + 1 bytes; an announced length other than the
  // size fails before any byte is written. Gives the candidate (the
  // manifest's version, the file's full path, its digest and size) with
  // the file flushed to disk and closed. On every failure the candidate
  // folder is removed again; failures of the download itself are
  // `IsUpdateDownloadError` with their operator message as text; an HTTP
  // origin, a failed exchange before the answer's head, a redirect or a
  // status other than 200 fail as the other central requests do.
  Result<UpdateCandidate> downloadUpdate(const Context& ctx, const std::string& stagingFolder,
                                         const sc::Identity& identity, const sc::UpdateManifest& manifest);

  // ---- building blocks --------------------------------------------------------

  // Sends `method` to origin + base path + `path` with `jsonBody` (already
  // encoded; "Content-Type: application/json") when given, the bearer token
  // when the identity has one, and `headers`. Any status is a response; a
  // redirect, a transport failure or a time-out is `errCentralConnection`.
  Result<HTTPClientResponse> requestRaw(const Context& ctx, std::string_view method, std::string_view path,
                                        const std::optional<std::string>& jsonBody, const sc::Identity& identity,
                                        const std::vector<HTTPHeader>& headers = {},
                                        const RequestOptions& options = {});

  template <class Body>
  Result<HTTPClientResponse> request(const Context& ctx, std::string_view method, std::string_view path,
                                     const Body* body, const sc::Identity& identity,
                                     const std::vector<HTTPHeader>& headers = {}, const RequestOptions& options = {}) {
    std::optional<std::string> encoded;
    if (body) encoded = json::Encode(*body);
    return requestRaw(ctx, method, path, encoded, identity, headers, options);
  }

  // `request`, then: a status outside 200-299 is `centralHTTPError`; with a
  // destination the body is decoded into it (`decodeResponse`).
  template <class Body, class Dest>
  Status call(const Context& ctx, std::string_view method, std::string_view path, const Body* body,
              const sc::Identity& identity, Dest* dest) {
    RequestOptions options;
    if (!dest) options.maxBodyBytes = kMaxErrorBytes;
    SC_ASSIGN_OR_RETURN(HTTPClientResponse response, request(ctx, method, path, body, identity, {}, options));
    if (response.status < 200 || response.status > 299)
      return Fail(centralHTTPError(response.status, response.body, identity.Token));
    if (dest) return decodeResponse(response.body, *dest);
    return Ok();
  }

  // Forgets the cached configuration and its ETag (the next request is not
  // conditional).
  void ResetConfigurationCache();

 private:
  HTTPClient& client();
  // The request `requestRaw` sends, not yet sent.
  Result<HTTPClientRequest> newRequest(std::string_view method, std::string_view path,
                                       const std::optional<std::string>& jsonBody, const sc::Identity& identity,
                                       const std::vector<HTTPHeader>& headers, const RequestOptions& options);

  std::shared_ptr<HTTPClient> fallback_;

  std::mutex configurationMu;
  std::string configurationKey;         // guarded by configurationMu
  std::string etag;                     // guarded by configurationMu
  std::shared_ptr<const sc::Configuration> configuration;  // guarded by configurationMu
};

// No body, for `request` and `call`.
inline constexpr const json::Raw* kNoBody = nullptr;
inline constexpr json::Raw* kNoDest = nullptr;

}  // namespace sc
