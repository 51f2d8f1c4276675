// The loopback setup interface's HTTP handler.
//
// `LocalUI` serves the embedded setup page and its assets, the health probe
// "/healthz", and the JSON routes through which an operator on the same
// computer pairs the collector, watches it, changes the polling speed,
// refreshes the configuration, retries retained records and controls
// software updates.
//
// It answers only requests that come from a loopback peer, carry exactly one
// Host header naming the listen address exactly, and at most one Origin,
// which must be the listen address's own: any local program or web page in
// a local browser can reach a loopback port, so the address alone proves
// nothing, and a check that reads one of two values can be walked around.
// A refused request also ends its connection. Every route but the assets,
// the health probe and the page itself needs a browser session, which only
// the page creates (cookie "site_session", 8 hours, at most 128 at once: a
// new one in a full table takes the place of the least recently used); a
// change (POST) also needs the same Origin, the session's nonce in
// "X-CSRF-Token" and a body of exactly "application/json".
//
// No session is made for a load of the page that the browser marks as
// coming from another site and not as the operator's opening of it (an
// image, a frame, a fetch: see `ForeignLoad` in the source). Such a load
// is answered 403 "loopback origin required" like any untrusted request:
// without it, any web page could fill the table and push the operator's
// session out again and again.
//
// Concurrency: `ServeHTTP` runs on the server's worker threads at once;
// `mu` guards only `sessions` and `sessionUses` (held for a lookup with its
// use mark, and for pruning, eviction and insertion), and the routes call
// runtime operations that take their own locks; the routes that may wait
// for them do so within `kChangeLimit`. `runtime`, `outbox`, `version` and
// `now` are set before the server starts and not changed afterwards.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/http_server.h"

namespace sc {

class Outbox;
class Runtime;

// Checks that `listen` is "ip:port" with an IP literal in a loopback range
// (127.0.0.0/8 or ::1); host names such as "localhost" are refused.
Status ValidateListenAddress(const std::string& listen);

// 32 bytes from the operating system's cryptographic random source as 64
// lower-case hexadecimal characters. A failing random source aborts the
// program: a guessable session id or nonce would open the interface.
std::string randomSecret();

struct LocalUI {
  static constexpr Duration kSessionLifetime = std::chrono::hours(8);
  static constexpr size_t kMaxSessions = 128;
  static constexpr size_t kChangeBodyLimit = 8192;  // "/enroll", "/polling"
  static constexpr size_t kUpdateBodyLimit = 1024;  // "/updates/policy", "/updates/check"
  static constexpr Duration kHealthLimit = std::chrono::seconds(1);
  // "/polling", "/refresh" and "/retry-quarantine" wait for the runtime's
  // locks (a refresh or an upload in progress) and the central server at
  // most this long, then answer their failure: a worker of the server is
  // never tied up for longer, and the page, which gives up after 30 s,
  // still hears why.
  static constexpr Duration kChangeLimit = std::chrono::seconds(25);

  struct browserSession {
    std::string nonce;  // 64 lower-case hexadecimal characters
    Time expires;
    // When the session was last made or found valid, as a count of such
    // events: the session with the smallest value is the least recently
    // used, whatever the clock says.
    uint64_t lastUse = 0;
  };

  // The listen address exactly as configured; the only accepted Host.
  std::string Host;
  // Attached once built; until then the interface routes answer as their
  // operation's failure and the health probe reports not ready.
  Runtime* runtime = nullptr;
  Outbox* outbox = nullptr;
  std::string version;
  // The clock of session expiry and of the page's year; empty means the
  // system clock.
  TimeSource now;

  std::mutex mu;
  std::map<std::string, browserSession> sessions;  // by session id; guarded by mu
  uint64_t sessionUses = 0;                         // guarded by mu; the last `lastUse` given
  // The size of the last "/status" answer, the room reserved for the next.
  std::atomic<size_t> statusSizeHint{0};

  void ServeHTTP(const HTTPRequest& request, HTTPResponse& response);

 private:
  Time clock() const;
  bool trusted(const HTTPRequest& req) const;
  // The nonce of the request's session, or nullopt when it has no valid
  // one. A valid session counts as used.
  std::optional<std::string> session(const HTTPRequest& req);
  void servePage(const HTTPRequest& req, HTTPResponse& res);
  void serveHealth(const HTTPRequest& req, HTTPResponse& res);
  void serveInterface(const HTTPRequest& req, HTTPResponse& res);
};

Result<std::unique_ptr<LocalUI>> NewLocalUI(const std::string& listen);

// The headers that every response of the setup interface carries, also the
// server's own refusals.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();

// The HTTP server of the setup interface on `listener`: `ui` as its only
// handler; header read time-out 5 s, whole request 10 s, response write
// 30 s, idle keep-alive 30 s, request headers at most 16,384 bytes.
std::unique_ptr<HTTPServer> NewSetupServer(HTTPListener& listener, LocalUI& ui);

// The setup page for a session with `nonce`: the embedded "ui/setup.html"
// template filled with the nonce, the program version and the year
// (escaped for HTML). Empty when the template cannot be read or rendered.
std::string RenderSetupPage(const std::string& nonce, const std::string& version, int year);

}  // namespace sc
