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

namespace sc {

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

  using RequestOptions = CentralRequestOptions;

  CentralClient();

  // The HTTP client requests go through. Absent: a client with the 15 s
  // limit and the system's trusted roots only.
  std::shared_ptr<HTTPClient> HTTP;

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
