// The pure half of the central server link: the server origin rule, the
// decoding of responses and the server errors with their vetted reasons.
// No input or output; `CentralClient` (central_client.h) sends.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace sc {

// Base path of the site-agent API below the server origin.
inline constexpr std::string_view kSiteAgentBasePath = "/api/v1/site-agent";

// Error texts of the central link (each recognised by identity).
extern const Error errCentralOrigin;              // "enter the central server origin"
extern const Error errCentralRequiresHTTPS;       // "central server requires HTTPS"
extern const Error errCentralConnection;          // "central server connection failed"
extern const Error errInvalidCentralResponse;     // "invalid central response"
extern const Error errTrailingCentralData;        // "trailing central response data"
extern const Error errIncompatibleEnrollment;     // "incompatible enrollment response"
extern const Error errIncompatibleConfiguration;  // "incompatible configuration response"
extern const Error errUnexpectedConditional;      // "unexpected conditional configuration response"
extern const Error errConditionalServerTime;      // "conditional configuration omitted server time"
extern const Error errInvalidServerTime;          // "invalid configuration server time"

// The normalised origin of a central server written by an operator:
// surrounding blanks trimmed, a bare origin (no user information, path,
// query or fragment; an empty path or "/" only), "https", or "http" to
// "localhost" or a loopback IP literal; the scheme in lower case and no
// trailing slash. Fails with `errCentralOrigin` or
// `errCentralRequiresHTTPS`.
Result<std::string> serverURL(std::string_view text);

// Decodes exactly one JSON value of `body` into `dest` (unknown members
// ignored): `errInvalidCentralResponse` when the first value does not
// decode, `errTrailingCentralData` when anything but white space follows
// it. `dest` is left as it was on failure.
Status decodeResponseText(std::string_view body, json::Value& value);

template <class T>
Status decodeResponse(std::string_view body, T& dest) {
  json::Value value;
  SC_TRY(decodeResponseText(body, value));
  T decoded{};
  if (!json::Read(value, decoded, json::Mode::kLenient)) return Fail(errInvalidCentralResponse);
  dest = std::move(decoded);
  return Ok();
}

// The vetted explanation in an error body, or empty: the "error" text of
// the first 4,096 bytes, without one leading "invalid site collector
// request: ", when it is exactly one of the texts the collector may show.
std::string vettedReason(std::string_view body);

// The server's refusal as an HTTP error: "central server returned HTTP
// %d", with ": " and the vetted reason when there is one; `token` is the
// bearer token that the refused request carried.
Error centralHTTPError(int status, std::string_view body, std::string token);

// The vetted reason of an error made by `centralHTTPError` (empty when it
// has none or is another error).
std::string centralErrorReason(const Error& err);

}  // namespace sc
