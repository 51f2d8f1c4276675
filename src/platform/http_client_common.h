// What the libcurl and WinHTTP halves of the HTTP client share: the checks
// a request passes before anything is sent, its time limit, the bounded
// reading of the extra roots file and of the response body, and the errors
// of an exchange cut short. Private to the platform layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/http_client.h"

namespace sc::http_client_internal {

using sc::EqualFold;
// Without leading blanks and trailing blanks and line ends.
std::string_view Trim(std::string_view s);

// Where the reading of response heads stands.
struct HeadState {
  int lastStatus = 0;  // of the last status line read
  bool done = false;   // the head of the final (non-1xx) answer has been read
};

// One line of a response head: a status line starts a new head (after an
// interim 1xx answer), "Name: value" adds a header, and the blank line
// ending the head of a final answer sets `head.done`.
void TakeHeadLine(HTTPClientResponse& response, HeadState& head, std::string_view line);

// A method of upper-case letters, an absolute http:// or https:// URL, and
// headers that can neither add a header nor a request of their own; fails
// with the Context's error when it has already ended.
Status CheckRequest(const Context& ctx, const HTTPClientRequest& request);

// The overall limit of one exchange: the request's, else the client's; a
// nearer deadline of the Context wins (`byContext`).
struct Limit {
  Duration limit{0};
  bool byContext = false;
  // At least 1 ms, rounded up.
  long Milliseconds() const;
};
Limit RequestLimit(const Context& ctx, const HTTPClientRequest& request, const HTTPClientOptions& options);

// The error of an exchange that ran out of time: the Context's own when it
// has ended, `errDeadlineExceeded` when its deadline set the limit, else
// `errHTTPTimeout`.
Error TimeoutError(const Context& ctx, const Limit& limit);

// The error of an exchange that failed for `cause`: `cause` itself before
// the answer's head had arrived (`headDone` false), else `cause` joined
// with `errHTTPBodyIncomplete`.
Error CutShort(const HTTPClientRequest& request, bool headDone, Error cause);

// The text of the extra roots file, read to at most 1 MiB.
Result<std::string> ReadRootsFile(const std::string& path);

// Takes the response body as it arrives, up to the request's bound: kept in
// the response or handed to the request's sink.
class BodyBound {
 public:
  BodyBound(HTTPClientResponse& response, const HTTPClientRequest& request)
      : response_(response), max_(request.maxBodyBytes), sink_(request.sink) {}

  // Takes what fits of `chunk`; false when the transfer must stop: the
  // bound is passed (`truncated` is then set) or the sink failed
  // (`SinkError`).
  bool Take(std::string_view chunk);
  // Bytes still to be taken before the bound.
  size_t Room() const { return max_ - response_.bodyBytesRead; }
  const Error& SinkError() const { return sinkError_; }

 private:
  HTTPClientResponse& response_;
  size_t max_;
  const HTTPBodySink& sink_;
  Error sinkError_;
};

}  // namespace sc::http_client_internal
