/*
 * Sends signed POST requests to the command bridge and accepts only answers signed in return. Each
 * call encodes its record and goes through post, which builds the request, hands it to the HTTP
 * callable and has JudgeResponse check the answer. The BridgeRequest carries path, time, nonce and
 * signature from the first step to the last, because the answer's signature is computed over them
 * too. The resulting body or error then goes to a reader or to requireFlag.
 */
#include "bridge/client.h"

#include <array>

#include "base/crypto.h"
#include "bridge/decode.h"
#include "bridge/signature.h"

namespace sc::bridge {

namespace {

constexpr std::string_view kUnavailable = "independent command bridge unavailable";

bool KeyEqualFold(std::string_view a, std::string_view b) { return json::KeyEqualFold(a, b); }

// The first match wins, and an absent header looks the same as an empty one.
std::string FirstHeader(const std::vector<HTTPHeader>& headers, std::string_view name) {
  for (const HTTPHeader& h : headers)
    if (KeyEqualFold(h.name, name)) return h.value;
  return {};
}

Result<std::string> NewNonce() {
  std::array<uint8_t, 16> bytes{};
  if (!RandomBytes(bytes.data(), bytes.size())) return Fail("control request nonce unavailable");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

HTTPClientRequest BridgeRequest::ToHTTP() const {
  HTTPClientRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.body = body;
  r.hasBody = true;
  r.timeout = kRequestTimeout;
  // One byte above the limit lets JudgeResponse tell a body that fits exactly from one that is too
  // long.
  r.maxBodyBytes = responseLimit + 1;
  return r;
}

AgentRequest Client::Identify() const { return AgentRequest{1, AgentSourceID, AgentInstallationID}; }

size_t Client::ResponseLimit() const {
  // A value out of range is replaced by the default, not clamped: 0 and kMaxResponseLimit + 1 both
  // give kDefaultResponseLimit.
  if (MaxResponseBytes >= 1 && MaxResponseBytes <= kMaxResponseLimit) return static_cast<size_t>(MaxResponseBytes);
  return kDefaultResponseLimit;
}

Result<BridgeRequest> Client::BuildRequest(std::string_view path, std::string body) const {
  if (Secret.size() < kMinCommandSecretBytes || !HTTP) return Fail(std::string(kUnavailable));
  SC_TRY(CheckOrigin(Origin, PlainHTTPHosts));

  const Time now = Now ? Now() : sc::Now();
  BridgeRequest r;
  r.path = path;
  std::string_view base = Origin;
  while (base.ends_with('/')) base.remove_suffix(1);
  r.url = std::string(base) + std::string(path);
  r.body = std::move(body);
  r.time = std::to_string(now.UnixSeconds());
  SC_ASSIGN_OR_RETURN(r.nonce, NewNonce());
  // The signature covers the path alone, not the full URL, and the same time, nonce and body
  // strings that are sent. Changing any of them after this point would invalidate it.
  r.signature = Signature(Secret, "POST", r.path, r.time, r.nonce, r.body);
  r.responseLimit = ResponseLimit();

  r.headers.push_back({std::string(kNonceHeader), r.nonce});
  r.headers.push_back({"Content-Type", "application/json"});
  // The source ID alone decides: either both identity headers are sent or neither is.
  if (!AgentSourceID.IsNil()) {
    r.headers.push_back({std::string(kSourceHeader), AgentSourceID.String()});
    r.headers.push_back({std::string(kInstallationHeader), AgentInstallationID.String()});
  }
  r.headers.push_back({std::string(kTimeHeader), r.time});
  r.headers.push_back({std::string(kSignatureHeader), r.signature});
  return r;
}

Result<std::string> Client::JudgeResponse(const BridgeRequest& request, const HTTPClientResponse& response) const {
  // Size comes first because the signature covers the whole body; a cut one would be reported as
  // an authentication failure instead of as incomplete.
  if (response.truncated || response.body.size() > request.responseLimit)
    return Fail("command bridge receipt incomplete");

  // Authentication comes before the status and the body are looked at.
  const std::string expected =
      Signature(Secret, ResponseMethod(response.status, request.signature), request.path, request.time,
                request.nonce, response.body);
  const auto given = HexDecode(FirstHeader(response.headers, kResponseSignatureHeader));
  // An undecodable header gives the same error as a wrong signature, and the constant-time
  // comparison does not reveal how many bytes matched.
  if (!given || !ConstantTimeEqual(*given, *HexDecode(expected)))
    return Fail("command bridge response authentication failed");

  // Only an authenticated answer gets this far, so this error means a refusal signed with the
  // shared secret.
  if (response.status != 200) return Fail("command bridge rejected the request");
  return response.body;
}

Result<std::string> Client::post(const Context& ctx, std::string_view path, std::string body) const {
  // A request that cannot be built returns here, before anything is sent.
  SC_ASSIGN_OR_RETURN(BridgeRequest request, BuildRequest(path, std::move(body)));
  auto [limited, cancel] = WithTimeout(ctx, kRequestTimeout);
  auto response = HTTP(limited, request.ToHTTP());
  if (!response) {
    // An answer whose body broke off is incomplete, not unavailable.
    if (Is(response.error(), errHTTPBodyIncomplete))
      return Fail(Error::Wrap("command bridge receipt incomplete", response.error()));
    return Fail(Error::Wrap("command bridge receipt unavailable", response.error()));
  }
  return JudgeResponse(request, *response);
}

Result<bridge::AgentConfiguration> Client::AgentConfiguration(const Context& ctx) const {
  // A failed post is passed on as it is; ReadConfiguration returns its error before trying to
  // decode.
  return ReadConfiguration(post(ctx, kConfigurationPath, json::Encode(Identify())));
}

sc::Status Client::PublishFeedback(const Context& ctx, const FeedbackPublication& publication) const {
  return requireFlag(post(ctx, kFeedbackPath, json::Encode(publication)), kAcceptedFlag);
}

Result<std::optional<AgentDelivery>> Client::AgentNext(const Context& ctx) const {
  return ReadNext(post(ctx, kNextPath, json::Encode(Identify())));
}

sc::Status Client::AgentAuthorize(const Context& ctx, const AgentDelivery& delivery) const {
  return requireFlag(post(ctx, kAuthorizePath, json::Encode(delivery)), kAuthorizedFlag);
}

sc::Status Client::AgentReceipt(const Context& ctx, const DispatchReceipt& receipt) const {
  return requireFlag(post(ctx, kReceiptPath, json::Encode(receipt)), kRecordedFlag);
}

Result<AgentConfiguration> ReadConfiguration(const Result<std::string>& answer) {
  if (!answer) return Fail(answer.error());
  AgentConfiguration configuration;
  SC_TRY(Decode(*answer, configuration));
  return configuration;
}

Result<std::optional<AgentDelivery>> ReadNext(const Result<std::string>& answer) {
  if (!answer) return Fail(answer.error());
  AgentNextResponse next;
  SC_TRY(Decode(*answer, next));
  // An answer without a delivery is a success with an empty optional; a delivery that is present
  // must also pass its text bounds.
  if (next.Delivery) SC_TRY(next.Delivery->CheckTextBounds());
  // Delivery is a member, not a local variable, so without std::move the return would copy it.
  return std::move(next.Delivery);
}

}  // namespace sc::bridge
