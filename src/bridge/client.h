// The control bridge client.
//
// A `Client` speaks to the control bridge for one local command identity:
// five signed JSON requests, each answered by a response the bridge signs
// with the same shared secret. The client owns the wire format, request
// and response authentication, the response size limit and the strict
// decoding; what the collector does with the answers is the control
// cycle's business.
//
// Every exchange has three steps, and only the middle one does I/O:
//  1. `BuildRequest` (pure): checks the origin, encodes nothing twice,
//     takes the request time and a nonce from the system's cryptographic
//     random source, and signs. An origin the rules refuse is refused here,
//     before any connection.
//  2. `HTTP` sends the request as built and gives the answer as it came,
//     whatever its status; it follows no redirect (a 3xx is a final answer)
//     and reads at most `responseLimit` + 1 bytes of body. The control
//     cycle passes `HTTPClient::Do` of a client with a 5-second overall
//     limit (`NewClient`, bridge/transport.h); tests may pass a function
//     that plays the bridge.
//  3. `JudgeResponse` (pure): applies the size limit, then authenticates
//     the answer before anything else of it is looked at (an unsigned
//     error page from an intermediary is an authentication failure), then
//     requires status 200.
// The answer readers (`ReadConfiguration`, `ReadNext`, `requireFlag`) then
// decode strictly; an answer that fails to decode is never partly used.
//
// A client holds no mutable state and never retries; it may be used by
// several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "bridge/agent.h"
#include "bridge/dispatch.h"
#include "bridge/origin.h"
#include "platform/http_client.h"

namespace sc::bridge {

inline constexpr std::string_view kConfigurationPath = "/api/v1/site-command/configuration";
inline constexpr std::string_view kFeedbackPath = "/api/v1/site-command/feedback";
inline constexpr std::string_view kNextPath = "/api/v1/site-command/next";
inline constexpr std::string_view kAuthorizePath = "/api/v1/site-command/authorize";
inline constexpr std::string_view kReceiptPath = "/api/v1/site-command/receipt";

// The single members of the three acknowledgements.
inline constexpr std::string_view kAcceptedFlag = "accepted";
inline constexpr std::string_view kAuthorizedFlag = "authorized";
inline constexpr std::string_view kRecordedFlag = "recorded";

// Signed request headers and the response signature header.
inline constexpr std::string_view kNonceHeader = "X-Control-Nonce";
inline constexpr std::string_view kSourceHeader = "X-Control-Source";
inline constexpr std::string_view kInstallationHeader = "X-Control-Installation";
inline constexpr std::string_view kTimeHeader = "X-Control-Time";
inline constexpr std::string_view kSignatureHeader = "X-Control-Signature";
inline constexpr std::string_view kResponseSignatureHeader = "X-Control-Response-Signature";

// Time limit of one request, on top of the caller's context.
inline constexpr Duration kRequestTimeout = std::chrono::seconds(5);
// The response limit the control cycle configures.
inline constexpr int64_t kControlMaxResponseBytes = 327680;
// Largest configurable response limit, and the limit used when the
// configured one is outside 1 to that.
inline constexpr int64_t kMaxResponseLimit = 524288;
inline constexpr size_t kDefaultResponseLimit = 32768;

// Sends one request; any HTTP status is an answer, only a failure of the
// exchange itself is an error.
using Transport = std::function<Result<HTTPClientResponse>(const Context&, const HTTPClientRequest&)>;

// One signed request, ready to send, and what its answer is checked against.
struct BridgeRequest {
  std::string path;       // the operation's path, as signed
  std::string url;        // origin without trailing "/" + path
  std::string body;       // canonical JSON
  std::string time;       // request time, Unix seconds in decimal
  std::string nonce;      // 32 lower-case hexadecimal digits
  std::string signature;  // the request's own signature
  std::vector<HTTPHeader> headers;
  size_t responseLimit = 0;

  // The request as the transport sends it: POST, the signed headers, the
  // body, the 5-second limit, and room for one byte past the response
  // limit so that a longer body is recognised.
  HTTPClientRequest ToHTTP() const;
};

struct Client {
  UUID AgentSourceID;        // command source of the local command identity
  UUID AgentInstallationID;  // command installation of that identity
  int64_t MaxResponseBytes = 0;
  std::string Origin;  // scheme, host, optional port; no path but "/"
  std::string Secret;  // shared HMAC secret, at least 32 bytes
  Transport HTTP;
  TimeSource Now;  // the system clock when empty
  // Host names of the private service network reachable over plain HTTP.
  ServiceHostNames PlainHTTPHosts = kDefaultServiceHostNames;

  // The five operations. Each builds, sends under a 5-second limit (or the
  // caller's shorter one) and judges one request.
  Result<bridge::AgentConfiguration> AgentConfiguration(const Context& ctx) const;
  sc::Status PublishFeedback(const Context& ctx, const FeedbackPublication& publication) const;
  // The next delivery, or nullopt when nothing is due.
  Result<std::optional<AgentDelivery>> AgentNext(const Context& ctx) const;
  sc::Status AgentAuthorize(const Context& ctx, const AgentDelivery& delivery) const;
  sc::Status AgentReceipt(const Context& ctx, const DispatchReceipt& receipt) const;

  // The request body naming this client's command identity.
  AgentRequest Identify() const;
  // `MaxResponseBytes` when it lies in 1 to 524288, else 32768.
  size_t ResponseLimit() const;

  // Steps 1 and 3 of every exchange (see the header comment). Errors:
  // "independent command bridge unavailable" (origin, secret shorter than
  // 32 bytes, no transport), "command bridge requires HTTPS outside the
  // private service network", "control request nonce unavailable".
  Result<BridgeRequest> BuildRequest(std::string_view path, std::string body) const;
  // The body of an authenticated 200 answer, else "command bridge receipt
  // incomplete" (longer than the limit), "command bridge response
  // authentication failed" or "command bridge rejected the request".
  Result<std::string> JudgeResponse(const BridgeRequest& request, const HTTPClientResponse& response) const;

  // Build, send, judge. A failure of the exchange is "command bridge
  // receipt unavailable", or "command bridge receipt incomplete" when the
  // answer's body broke off (`errHTTPBodyIncomplete`); either wraps the
  // transport's error.
  Result<std::string> post(const Context& ctx, std::string_view path, std::string body) const;
};

// Strict decoding of the answers; an error of the request is returned
// unchanged. A delivery is also held to its text bounds
// (`AgentDelivery::CheckTextBounds`): an answer that exceeds them is
// refused whole.
Result<AgentConfiguration> ReadConfiguration(const Result<std::string>& answer);
Result<std::optional<AgentDelivery>> ReadNext(const Result<std::string>& answer);

}  // namespace sc::bridge
