/*
 * Turns each operation on the central server into one HTTP exchange and its answer into a typed
 * result or an error. Operations hand their data to `call`, `request` or `requestRaw`; all three
 * end in `requestRaw`, which builds the message with `newRequest` and sends it through `client()`.
 * Since `requestRaw` passes on statuses such as 304 or 401, whoever called it must judge the
 * status before decoding the body. `FetchConfiguration` alone carries server answers from one call
 * to the next: key, ETag and configuration, read and changed under `configurationMu`.
 */
#include "collector/central/central_client.h"

#include <cctype>

namespace sc {

namespace {

// "x-site-collector-features" -> "X-Site-Collector-Features".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == '-') {
      upper = true;
      continue;
    }
    // The casts matter because `toupper` and `tolower` are undefined for negative `char` values.
    // Letters after the first of a part are lowered, so "ETAG" becomes "Etag".
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return out;
}

// The statuses on which an HTTP client would follow a "Location".
bool IsRedirect(const HTTPClientResponse& r) {
  const int s = r.status;
  // Without a "Location" there is nothing to follow, so a bare 302 passes as an ordinary response
  // and ends as an HTTP status error in the operations here.
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && r.Header("Location").has_value();
}

std::string CacheKey(const Identity& identity) {
  // The NUL separators keep the field boundaries: "ab" + "c" and "a" + "bc" give different keys.
  // With the token in the key, a new pairing does not reuse the ETag of the old one.
  std::string key = identity.Server;
  key.push_back('\0');
  key += identity.SiteCollectorID;
  key.push_back('\0');
  key += identity.Token;
  return key;
}

// The "X-Site-Server-Time" header as a time; nullopt when absent; the zero
// time when present but unusable.
std::optional<Time> ServerTimeHeader(const HTTPClientResponse& r) {
  auto text = r.Header("X-Site-Server-Time");
  // Absent and unusable stay apart because a 200 answer may omit the header but not garble it,
  // while a 304 may do neither.
  if (!text) return std::nullopt;
  auto t = ParseRFC3339(*text);
  if (!t) return Time();
  return *t;
}

}  // namespace

CentralClient::CentralClient() {
  HTTPClientOptions options;
  options.timeout = kRequestLimit;
  fallback_ = std::make_shared<HTTPClient>(options);
}

// `HTTP` is looked at on each request, so a client set after construction is used from the next
// one on.
HTTPClient& CentralClient::client() { return HTTP ? *HTTP : *fallback_; }

Result<HTTPClientRequest> CentralClient::newRequest(std::string_view method, std::string_view path,
                                                    const std::optional<std::string>& jsonBody,
                                                    const sc::Identity& identity,
                                                    const std::vector<HTTPHeader>& headers,
                                                    const RequestOptions& options) {
  // An origin that breaks the rule fails here with its own error, before anything is sent.
  SC_ASSIGN_OR_RETURN(std::string origin, serverURL(identity.Server));
  HTTPClientRequest req;
  req.method = std::string(method);
  req.url = origin + std::string(kSiteAgentBasePath) + std::string(path);
  // Presence decides, not length: an empty string still counts as a body and gets its content
  // type.
  if (jsonBody) {
    req.hasBody = true;
    req.body = *jsonBody;
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (!identity.Token.empty()) req.headers.push_back({"Authorization", "Bearer " + identity.Token});
  for (const HTTPHeader& h : headers) req.headers.push_back({CanonicalHeaderName(h.name), h.value});
  req.maxBodyBytes = options.maxBodyBytes;
  req.sink = options.sink;
  req.timeout = options.timeout;
  return req;
}

Result<HTTPClientResponse> CentralClient::requestRaw(const Context& ctx, std::string_view method,
                                                     std::string_view path, const std::optional<std::string>& jsonBody,
                                                     const sc::Identity& identity,
                                                     const std::vector<HTTPHeader>& headers,
                                                     const RequestOptions& options) {
  SC_ASSIGN_OR_RETURN(HTTPClientRequest req, newRequest(method, path, jsonBody, identity, headers, options));
  auto response = client().Do(ctx, req);
  // The cause stays out: the operator sees one plain text for every
  // failure to talk to the server, whatever the transport said.
  if (!response || IsRedirect(*response)) return Fail(errCentralConnection);
  return response;
}

Result<Identity> CentralClient::Enroll(const Context& ctx, const Identity& identity, const EnrollmentRequest& request) {
  EnrollmentResponse response;
  SC_TRY(call(ctx, "POST", "/enrollment", &request, identity, &response));
  // The token goes into the "Authorization" header of every later request:
  // one that cannot travel there would be stored and then fail every
  // request before it leaves, with no refusal ever coming back to end the
  // pairing.
  if (response.ProtocolVersion != 2 || response.SiteCollectorID.empty() || response.Token.empty() ||
      !SendableHeaderValue(response.Token))
    return Fail(errIncompatibleEnrollment);
  // Starting from the given identity keeps its other fields, such as the `Server` that was paired
  // with.
  Identity out = identity;
  out.SiteCollectorID = response.SiteCollectorID;
  out.Token = response.Token;
  return out;
}

Result<Configuration> CentralClient::Configuration(const Context& ctx, const Identity& identity) {
  SC_ASSIGN_OR_RETURN(ConfigurationFetch fetch, FetchConfiguration(ctx, identity));
  sc::Configuration copy = *fetch.configuration;  // the assignment list is copied, not shared
  // The cached object keeps the time of its last full answer. Fetched at 10:00 and confirmed by a
  // 304 at 10:05, the copy must say 10:05.
  copy.ServerTime = fetch.serverTime;
  return copy;
}

Result<ConfigurationFetch> CentralClient::FetchConfiguration(const Context& ctx, const Identity& identity) {
  // Held across the whole exchange, so the ETag sent and the configuration returned for a 304
  // belong together. Other fetches and `ResetConfigurationCache` wait until it ends.
  std::lock_guard lock(configurationMu);
  const std::string key = CacheKey(identity);
  std::vector<HTTPHeader> headers = {{"X-Site-Collector-Features", "fast-poll-v1"}};
  // A cleared key matches no identity, since `CacheKey` always holds at least its two NULs.
  const bool conditional = key == configurationKey && !etag.empty() && configuration;
  if (conditional) headers.push_back({"If-None-Match", etag});
  SC_ASSIGN_OR_RETURN(HTTPClientResponse response,
                      request(ctx, "GET", "/configuration", kNoBody, identity, headers));

  if (response.status == 304) {
    if (!conditional) return Fail(errUnexpectedConditional);
    const auto serverTime = ServerTimeHeader(response);
    // A 304 brings no body, so the header is the only source of the server's time.
    if (!serverTime || serverTime->IsZero()) return Fail(errConditionalServerTime);
    return ConfigurationFetch{configuration, *serverTime, true};
  }
  if (response.status == 200) {
    sc::Configuration fresh;
    // The answer is decoded and checked in a local first; a failure up to the assignments below
    // leaves the previous cache usable.
    SC_TRY(decodeResponse(response.body, fresh));
    if (fresh.ProtocolVersion != 2 || fresh.SiteCollectorID != identity.SiteCollectorID)
      return Fail(errIncompatibleConfiguration);
    if (const auto serverTime = ServerTimeHeader(response)) {
      if (serverTime->IsZero()) return Fail(errInvalidServerTime);
      fresh.ServerTime = *serverTime;
    }
    configurationKey = key;
    // An answer without an ETag stores an empty one, which makes the next request unconditional.
    etag = response.Header("ETag").value_or("");
    // A new object replaces the old one instead of overwriting it, because earlier callers may
    // still share the old one.
    configuration = std::make_shared<const sc::Configuration>(std::move(fresh));
    return ConfigurationFetch{configuration, configuration->ServerTime, false};
  }
  // Other failures, such as a 500, keep key and ETag, so the next fetch can still be conditional.
  if (response.status == 401 || response.status == 403) {
    // The cached configuration stays but can no longer be matched.
    configurationKey.clear();
    etag.clear();
  }
  return Fail(centralHTTPError(response.status, response.body, identity.Token));
}

void CentralClient::ResetConfigurationCache() {
  std::lock_guard lock(configurationMu);
  configurationKey.clear();
  etag.clear();
  // Drops only this client's reference; configurations already handed out stay valid.
  configuration.reset();
}

Result<std::vector<Acknowledgement>> CentralClient::Upload(const Context& ctx, const Identity& identity,
                                                           const std::vector<Observation>& observations) {
  // The batch is encoded straight from the list, without copying it into a
  // request record.
  std::string body = "{\"observations\":";
  json::EncodeTo(body, observations);
  body.push_back('}');
  SC_ASSIGN_OR_RETURN(HTTPClientResponse response, requestRaw(ctx, "POST", "/observations/batch", body, identity));
  if (response.status < 200 || response.status > 299)
    return Fail(centralHTTPError(response.status, response.body, identity.Token));
  BatchResponse decoded;
  SC_TRY(decodeResponse(response.body, decoded));
  return std::move(decoded.Items);
}

Status CentralClient::Heartbeat(const Context& ctx, const Identity& identity, const sc::Heartbeat& heartbeat) {
  // With `kNoDest`, `call` limits the answer to 4,096 bytes and ignores the body of a success.
  return call(ctx, "POST", "/heartbeat", &heartbeat, identity, kNoDest);
}

Result<std::vector<DiagnosticJob>> CentralClient::Diagnostics(const Context& ctx, const Identity& identity) {
  DiagnosticJobs jobs;
  SC_TRY(call(ctx, "GET", "/diagnostics", kNoBody, identity, &jobs));
  return std::move(jobs.Items);
}

Status CentralClient::DiagnosticResult(const Context& ctx, const Identity& identity,
                                       const sc::DiagnosticResult& result) {
  return call(ctx, "POST", "/diagnostics", &result, identity, kNoDest);
}

}  // namespace sc
