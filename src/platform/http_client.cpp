// The parts of the HTTP client that do not depend on the transport.
#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/http_client_common.h"

namespace sc {

// Callers recognise these two by identity, not by text, so they must be returned or wrapped as
// they are, not built anew.
const Error errHTTPTimeout = Error::New("http request timed out");
const Error errHTTPBodyIncomplete = Error::New("http response body incomplete");

namespace http_client_internal {

namespace {

constexpr size_t kMaxRootsFileBytes = 1 << 20;

// A header name is an HTTP token; a value holds no line break or NUL, so
// nothing a caller passes can add a header or a request of its own.
bool ValidHeader(const HTTPHeader& h) {
  // The range test in the loop below must come before `strchr`, which would match a zero byte with
  // the end of its list.
  if (h.name.empty()) return false;
  for (unsigned char c : h.name)
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  for (unsigned char c : h.value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

// Only capital letters pass, so "get" is refused and not converted.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!std::isupper(c)) return false;
  return true;
}

}  // namespace

// Line ends are stripped only at the back, where a raw header line carries them. The result points
// into `s` and lives no longer than it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Takes a response head line by line. Each status line starts afresh, so the headers of an interim
// answer such as 100 do not mix with those of the final one.
void TakeHeadLine(HTTPClientResponse& response, HeadState& head, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    response.headers.clear();
    head.lastStatus = 0;
    // In "HTTP/1.1 200 OK" the space is at 8, so the digits at 9 to 11 are read. A line too short
    // for three digits leaves the status 0, and the blank line then does not end the head.
    if (const auto space = line.find(' '); space != std::string_view::npos && space + 4 <= line.size())
      std::from_chars(line.data() + space + 1, line.data() + space + 4, head.lastStatus);
    return;
  }
  // The first colon divides name and value, so later ones, as in a URL, stay in the value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    // The blank line ending a head; after an interim answer another follows.
    if (Trim(line).empty() && head.lastStatus >= 200) head.done = true;
    return;
  }
  response.headers.push_back({std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
}

// Checks the request before the Context, so a malformed request gets its own error even when the
// Context has ended.
Status CheckRequest(const Context& ctx, const HTTPClientRequest& request) {
  if (!ValidMethod(request.method)) return Failf("http request: invalid method {:?}", request.method);
  if (!request.url.starts_with("http://") && !request.url.starts_with("https://"))
    return Fail("http request: the URL must be absolute http:// or https://");
  for (const auto& h : request.headers)
    if (!ValidHeader(h)) return Failf("http request: invalid header {:?}", h.name);
  if (ctx.Done()) return Fail(ctx.Err());
  return {};
}

long Limit::Milliseconds() const {
  // Rounds up so that the wait does not end early: 1.2 ms becomes 2. The minimum of 1 matters
  // because libcurl reads a timeout of 0 as no limit, and the time remaining may already be used
  // up.
  return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count()));
}

Limit RequestLimit(const Context& ctx, const HTTPClientRequest& request, const HTTPClientOptions& options) {
  Limit l{request.timeout.count() > 0 ? request.timeout : options.timeout, false};
  // The shorter limit wins, and a tie goes to the Context. With 5 s in the request, 15 s in the
  // client and 3 s remaining, the limit is 3 s and `byContext` is true.
  if (auto remaining = ctx.Remaining(); remaining && *remaining <= l.limit) {
    l.limit = *remaining;
    l.byContext = true;
  }
  return l;
}

Error TimeoutError(const Context& ctx, const Limit& limit) {
  if (ctx.Done()) return ctx.Err();
  // The transport's timer may fire just before the Context counts as done; `byContext` still
  // blames the Context's deadline.
  if (limit.byContext) return errDeadlineExceeded;
  return errHTTPTimeout;
}

Error CutShort(const HTTPClientRequest& request, bool headDone, Error cause) {
  // Before the head is complete there is no answer to call incomplete, so the cause goes back
  // unchanged.
  if (!headDone) return cause;
  return Error::Wrap(fmt::format("{} {}: response body incomplete: {}", request.method, request.url, cause.text()),
                     Error::Join({errHTTPBodyIncomplete, cause}));
}

Result<std::string> ReadRootsFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Failf("extra roots {}: cannot open the file", path);
  // The extra byte tells a file of exactly 1 MiB, which is accepted, from a larger one.
  std::string text(kMaxRootsFileBytes + 1, '\0');
  const size_t n = std::fread(text.data(), 1, text.size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Failf("extra roots {}: read error", path);
  if (n > kMaxRootsFileBytes) return Failf("extra roots {}: file larger than 1 MiB", path);
  text.resize(n);
  return text;
}

// Takes as much of the chunk as `Room()` allows; false tells the caller to stop. With 100 bytes
// and room for 60, 60 are passed on and `truncated` is set. A chunk that just fits returns true.
bool BodyBound::Take(std::string_view chunk) {
  const size_t take = std::min(chunk.size(), Room());
  if (take > 0) {
    if (sink_) {
      if (Status st = sink_(chunk.substr(0, take)); !st) {
        // Kept aside because the bool result cannot carry it; `truncated` stays unset, and the
        // refused bytes are not counted.
        sinkError_ = st.error();
        return false;
      }
    } else {
      response_.body.append(chunk.data(), take);
    }
    response_.bodyBytesRead += take;
  }
  if (take < chunk.size()) {
    response_.truncated = true;
    return false;
  }
  return true;
}

}  // namespace http_client_internal

// An empty value passes, and so does a tab between other characters.
bool SendableHeaderValue(std::string_view value) {
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
    return false;
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Returns a copy. A header present with an empty value gives an empty string, not `nullopt`.
std::optional<std::string> HTTPClientResponse::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (http_client_internal::EqualFold(h.name, name)) return h.value;
  return std::nullopt;
}

}  // namespace sc
