// Outgoing HTTP(S) requests.
//
// `HTTPClient` sends one request at a time per call and may be shared by
// several threads; it keeps connections alive between requests to the same
// origin where the transport allows it. The POSIX build sends through
// libcurl (`http_client_posix.cpp`), the Windows build through WinHTTP
// (`http_client_windows.cpp`); nothing outside this layer sees either.
//
// The request and response records carry the `Client` prefix because the
// loopback server (`http_server.h`) has its own `HTTPRequest` and
// `HTTPResponse` in the same namespace.
//
// What every request gets, whatever the caller:
//  - one overall time limit for the whole exchange (connect, TLS, request,
//    response), the request's own when set, else the client's; the
//    caller's Context ends it earlier;
//  - certificates verified against the system's trusted roots (and, when
//    `HTTPClientOptions::extraRootsFile` names a PEM file, those roots as
//    well: the test CA of the central-server stand-in; verification is
//    never switched off);
//  - no redirect is ever followed: a 3xx answer is returned as it is, and
//    callers decide what it means;
//  - the response body is read to at most `maxBodyBytes`; a longer body
//    is cut there (`truncated` is set) and never buffered past the bound.
//
// Failures of the exchange itself (name resolution, connection, TLS, time
// limit, cancellation) are errors; any HTTP status is a response. A failure
// after the answer's head has arrived (the connection breaks, or the time
// limit or the Context ends, while the body is read) is also recognisable
// as `errHTTPBodyIncomplete`: the server answered, but its body is not
// known whole.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sc {

struct HTTPHeader {
  std::string name;
  std::string value;
};

// Whether `value` can travel as a header value exactly as it is, on every
// transport: printable ASCII and tabs, not beginning or ending with a blank
// (which a receiver would strip). Nothing else is allowed, since a control
// byte or a line break could end the header early or add one, and bytes
// outside ASCII do not survive the Windows transport's UTF-16 headers.
// Values that the program keeps and sends again and again (a pairing's
// token) are checked against it where they are received.
bool SendableHeaderValue(std::string_view value);

// Receives the body of a streamed response chunk by chunk; an error stops
// the transfer and becomes the request's error.
using HTTPBodySink = std::function<Status(std::string_view chunk)>;

struct HTTPClientResponse;
// Sees the head of the final answer (its status and headers, no body yet)
// before any of its body is read; an error stops the transfer and becomes
// the request's error, unchanged.
using HTTPHeadCheck = std::function<Status(const HTTPClientResponse& head)>;

struct HTTPClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  std::vector<HTTPHeader> headers;
  // Sent when `hasBody` is set (an empty body is then sent with
  // "Content-Length: 0").
  std::string body;
  bool hasBody = false;
  // Overall limit of this request; zero takes the client's.
  Duration timeout{0};
  // The largest body kept in `HTTPClientResponse::body`.
  size_t maxBodyBytes = 4 << 20;
  // When set, the body is handed to the sink instead of being kept
  // (`maxBodyBytes` still bounds what is read).
  HTTPBodySink sink;
  // When set, called once with the head of the final answer, before the
  // sink sees any of its body.
  HTTPHeadCheck onHead;
};

struct HTTPClientResponse {
  int status = 0;
  std::vector<HTTPHeader> headers;  // in the order received
  std::string body;                 // at most maxBodyBytes
  bool truncated = false;           // the body was longer than maxBodyBytes
  size_t bodyBytesRead = 0;         // bytes read (kept or streamed)

  // The first value of header `name` (compared without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
};

struct HTTPClientOptions {
  // Overall limit of a request that sets none.
  Duration timeout = std::chrono::seconds(15);
  // A PEM file of further trusted root certificates (empty: none).
  std::string extraRootsFile;
};

// "http request timed out": the overall limit passed (recognised by
// identity). A request cut short by its Context fails with the Context's
// error instead.
extern const Error errHTTPTimeout;

// "http response body incomplete": the exchange failed while the body of
// an answer was read (recognised by identity, through the wrap). The
// cause (a transport failure, `errHTTPTimeout`, the Context's error) stays
// recognisable beside it.
extern const Error errHTTPBodyIncomplete;

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  const HTTPClientOptions& Options() const { return options_; }

  // Sends `request` and reads its answer under `ctx` and the time limit.
  // Safe to call from several threads at once.
  Result<HTTPClientResponse> Do(const Context& ctx, const HTTPClientRequest& request);

 private:
  struct Impl;
  HTTPClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The environment variable naming a PEM file of extra trusted roots for the
// collector's HTTPS requests (tests and the simulated site point it at the
// stand-in's test CA); unset or empty in the field.
inline constexpr std::string_view kExtraRootsEnv = "SITE_COLLECTOR_EXTRA_ROOTS";

}  // namespace sc
