// The loopback setup interface's HTTP handler.
//
// It answers only requests that come from a loopback peer, carry exactly one
// Host header naming the listen address exactly, and at most one Origin,
// which must be the listen address's own: any local program or web page in
// a local browser can reach a loopback port, so the address alone proves
// nothing, and a check that reads one of two values can be walked around.
// A refused request also ends its connection.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http_server.h"

namespace sc {

class Outbox;

// Checks that `listen` is "ip:port" with an IP literal in a loopback range
// (127.0.0.0/8 or ::1); host names such as "localhost" are refused.
Status ValidateListenAddress(const std::string& listen);

struct LocalUI {
  // The listen address exactly as configured; the only accepted Host.
  std::string Host;
  // Attached once the store is open; until then the health probe reports
  // not ready.
  Outbox* outbox = nullptr;
  std::string version;

  void ServeHTTP(const HTTPRequest& request, HTTPResponse& response) const;
};

Result<std::unique_ptr<LocalUI>> NewLocalUI(const std::string& listen);

// The headers that every response of the setup interface carries, also the
// server's own refusals.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();

// The HTTP server of the setup interface on `listener`: `ui` as its only
// handler; header read time-out 5 s, whole request 10 s, response write
// 30 s, idle keep-alive 30 s, request headers at most 16,384 bytes.
std::unique_ptr<HTTPServer> NewSetupServer(HTTPListener& listener, const LocalUI& ui);

}  // namespace sc
