#include "collector/central/central_api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <spanstream>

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

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Characters a host name or IP literal may hold.
bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

bool LoopbackIP(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
  if (std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback.s6_addr))) return true;
  // An IPv4-mapped address of 127.0.0.0/8.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(mapped, mapped + 12, v6.s6_addr) && v6.s6_addr[12] == 127;
}

struct errorBody {
  std::string Error;
};

}  // namespace
}  // namespace sc

template <>
struct sc::json::Fields<sc::errorBody> {
  static constexpr auto list = std::make_tuple(Field("error", &sc::errorBody::Error));
};

namespace sc {

Result<std::string> serverURL(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  // scheme "://" authority [path] — nothing else is an origin.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail(errCentralOrigin);
  std::string scheme(s.substr(0, colon));
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return Fail(errCentralOrigin);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return Fail(errCentralOrigin);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return Fail(errCentralOrigin);
  rest.remove_prefix(2);
  const auto authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (!tail.empty() && tail != "/") return Fail(errCentralOrigin);  // a path, a query or a fragment
  if (authority.find('@') != std::string_view::npos) return Fail(errCentralOrigin);
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return Fail(errCentralOrigin);

  // host and optional port; an IPv6 literal in brackets.
  std::string_view host, port;
  bool hasPort = false;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(errCentralOrigin);
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(errCentralOrigin);
      port = after.substr(1);
      hasPort = true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return Fail(errCentralOrigin);
  } else {
    const auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      hasPort = true;
    }
    for (char ch : host)
      if (!HostChar(ch)) return Fail(errCentralOrigin);
  }
  if (host.empty()) return Fail(errCentralOrigin);
  if (hasPort) {
    if (port.size() > 5) return Fail(errCentralOrigin);
    for (char ch : port)
      if (!std::isdigit(static_cast<unsigned char>(ch))) return Fail(errCentralOrigin);
    if (!port.empty() && std::stoi(std::string(port)) > 65535) return Fail(errCentralOrigin);
  }

  if (scheme != "https" && !(scheme == "http" && (host == "localhost" || LoopbackIP(host))))
    return Fail(errCentralRequiresHTTPS);
  return scheme + "://" + std::string(authority);
}

Status decodeResponseText(std::string_view body, json::Value& value) {
  std::ispanstream in(std::span<const char>(body.data(), body.size()));
  try {
    // Reads exactly the first value and leaves the rest in the stream.
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return Fail(errInvalidCentralResponse);
  }
  in.clear();
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get())
    if (!IsSpace(static_cast<char>(c))) return Fail(errTrailingCentralData);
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
    return {};
  }
  errorBody decoded;
  if (!json::Read(value, decoded, json::Mode::kLenient)) return {};
  std::string_view text = decoded.Error;
  if (text.starts_with(kRequestPrefix)) text.remove_prefix(kRequestPrefix.size());
  for (std::string_view vetted : kVettedReasons)
    if (text == vetted) return std::string(vetted);
  return {};
}

Error centralHTTPError(int status, std::string_view body, std::string token) {
  const std::string reason = vettedReason(body);
  std::string text = std::string(kHTTPErrorPrefix) + std::to_string(status);
  if (!reason.empty()) text += ": " + reason;
  return Error::HTTP(status, std::move(text), std::move(token));
}

std::string centralErrorReason(const Error& err) {
  if (!err.HTTPStatus()) return {};
  const std::string& text = err.text();
  const std::string head = std::string(kHTTPErrorPrefix) + std::to_string(*err.HTTPStatus()) + ": ";
  if (!text.starts_with(head)) return {};
  return text.substr(head.size());
}

}  // namespace sc
