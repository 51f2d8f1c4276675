/*
 * Checks the central server's origin and turns the server's answers into JSON values or errors.
 * `decodeResponseText` refuses anything but white space after the value, while `vettedReason`
 * reads a refusal's body leniently and lets out only sentences from a fixed list.
 * `centralHTTPError` puts such a sentence into the error's text, and `centralErrorReason` later
 * recovers it from there by its prefix, so the two must keep the same format.
 */
#include "collector/central/central_api.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <spanstream>

#include "base/url.h"

namespace sc {

const Error errCentralOrigin = Error::New("enter the central server origin");
const Error errCentralRequiresHTTPS = Error::New("central server requires HTTPS");
const Error errCentralConnection = Error::New("central server connection failed");
const Error errInvalidCentralResponse = Error::New("invalid central response");
const Error errTrailingCentralData = Error::New("trailing central response data");
const Error errIncompatibleEnrollment = Error::New("incompatible enrollment response");
const Error errIncompatibleConfiguration = Error::New("incompatible configuration response");
const Error errUnexpectedConditional = Error::New("unexpected conditional configuration response");
const Error errConditionalServerTime = Error::New("conditional configuration omitted server time");
const Error errInvalidServerTime = Error::New("invalid configuration server time");

namespace {

constexpr std::string_view kHTTPErrorPrefix = "central server returned HTTP ";
constexpr std::string_view kRequestPrefix = "invalid site collector request: ";
// Bytes of a refusal body that are parsed. A JSON value still unfinished at this point fails to
// parse and gives no reason.
constexpr size_t kMaxErrorBody = 4096;

// The explanations a server refusal may carry to the operator; any other
// text is dropped.
constexpr std::array<std::string_view, 38> kVettedReasons = {
    "invalid sample ID",
    "invalid alarm flag",
    "invalid collector ID",
    "invalid sample encoding",
    "invalid generator sample",
    "invalid generator status",
    "unknown generator metric",
    "invalid acquisition window",
    "alarm description is too long",
    "invalid historical assignment",
    "unknown acquisition error code",
    "generator metrics must be finite",
    "invalid site collector JSON body",
    "invalid negative core measurement",
    "unknown generator profile identity",
    "invalid controller observation time",
    "invalid acquisition time or revision",
    "batch must contain 1 to 500 observations",
    "sample IDs must be unique within a batch",
    "uncommissioned samples cannot be complete",
    "generator identity does not match assignment",
    "polling interval must be 1 to 86400 whole seconds",
    "reported firmware does not match acquisition revision",
    "sample is older than configured observation retention",
    "complete readings require consistent known generator state",
    "profile complete readings require unique nonzero alarm IDs",
    "1.17.1 core readings cannot include unverified alarm flags",
    "batch requires unique positive acquisition_sequence values",
    "1.17.1 core readings cannot include unverified measurements",
    "profile complete readings require a complete raw alarm list",
    "complete readings require actual core generator measurements",
    "generator profile identity does not match acquisition revision",
    "acquisition revision does not have a verified controller profile",
    "profile readings require controller profile and firmware identity",
    "firmware mismatch requires an incomplete identity-only acquisition",
    "complete readings require online, synchronized acquisition and complete alarm state",
    "choose a shared polling speed on the destination site collector before adding generators",
    "upgrade the site collector and wait for its connection check before selecting an interval below five seconds",
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// JSON's own whitespace, the only bytes allowed after an answer's value.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the caller's text and must not outlive it; text of white space alone
// becomes empty.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct errorBody {
  std::string Error;
};

}  // namespace
}  // namespace sc

// Namespace `sc` is closed and reopened around this specialization, which must be declared before
// `vettedReason` makes the compiler instantiate `json::Read` for `errorBody`.
template <>
struct sc::json::Fields<sc::errorBody> {
  static constexpr auto list = std::make_tuple(Field("error", &sc::errorBody::Error));
};

namespace sc {

Result<std::string> serverURL(std::string_view text) {
  auto url = ParseURL(TrimSpace(text));
  // Only a bare origin: a host, no user information, and nothing after it
  // but an optional "/".
  if (!url || !url->hasAuthority || !url->opaque.empty() || url->hasUserInfo || url->hasQuery || url->hasFragment ||
      (!url->path.empty() && url->path != "/") || url->Hostname().empty())
    return Fail(errCentralOrigin);
  const std::string host = url->Hostname();
  const auto ip = ParseIP(host);
  // Plain HTTP is accepted only for this machine itself. Private network addresses are refused
  // here, although the bridge's `CheckOrigin` admits them.
  if (url->scheme != "https" && !(url->scheme == "http" && (host == "localhost" || (ip && ip->IsLoopback()))))
    return Fail(errCentralRequiresHTTPS);
  // Rebuilding the text drops a trailing "/", so a path that begins with "/" can be appended
  // directly.
  return url->scheme + "://" + url->host;
}

// When the error is `errTrailingCentralData`, `value` already holds the parsed first value, so the
// status must be checked before `value` is used.
Status decodeResponseText(std::string_view body, json::Value& value) {
  std::ispanstream in(std::span<const char>(body.data(), body.size()));
  try {
    // Reads exactly the first value and leaves the rest in the stream.
    in >> value;
  } catch (const nlohmann::json::exception&) {
    // The parser's own message, which can quote the body, is replaced by a fixed error.
    return Fail(errInvalidCentralResponse);
  }
  // `get` on a stream with a state flag set returns eof without reading, which would let trailing
  // bytes pass as the end of the text, so the flags are cleared first.
  in.clear();
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get())
    if (!IsJSONSpace(static_cast<char>(c))) return Fail(errTrailingCentralData);
  return Ok();
}

std::string vettedReason(std::string_view body) {
  body = body.substr(0, std::min(body.size(), kMaxErrorBody));
  json::Value value;
  // Only the first value counts; whatever follows it is not the server's
  // explanation and is ignored.
  std::ispanstream in(std::span<const char>(body.data(), body.size()));
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    // An error page that is not JSON is no failure here; the refusal is then reported by its
    // status alone.
    return {};
  }
  errorBody decoded;
  if (!json::Read(value, decoded, json::Mode::kLenient)) return {};
  std::string_view text = decoded.Error;
  // The prefix is removed at most once, and the rest must equal a listed sentence byte for byte.
  // "invalid site collector request: invalid sample ID" gives "invalid sample ID", while "invalid
  // sample ID 7" gives an empty string.
  if (text.starts_with(kRequestPrefix)) text.remove_prefix(kRequestPrefix.size());
  for (std::string_view vetted : kVettedReasons)
    if (text == vetted) return std::string(vetted);
  return {};
}

// Status 400 with a listed reason reads "central server returned HTTP 400: invalid sample ID";
// without one, the text ends after the number. No other part of the body enters the error.
Error centralHTTPError(int status, std::string_view body, std::string token) {
  const std::string reason = vettedReason(body);
  std::string text = std::string(kHTTPErrorPrefix) + std::to_string(status);
  if (!reason.empty()) text += ": " + reason;
  return Error::HTTP(status, std::move(text), std::move(token));
}

std::string centralErrorReason(const Error& err) {
  if (!err.HTTPStatus()) return {};
  const std::string& text = err.text();
  // The head is rebuilt from the error's own status, so a text naming another status does not
  // match. An error made without a reason lacks the ": " and gives an empty string.
  const std::string head = std::string(kHTTPErrorPrefix) + std::to_string(*err.HTTPStatus()) + ": ";
  if (!text.starts_with(head)) return {};
  return text.substr(head.size());
}

}  // namespace sc
