// The loopback setup interface's HTTP handler.
//
// It answers only requests that come from a loopback peer, name the listen
// address exactly in their Host header, and carry no foreign Origin: any
// local program or web page in a local browser can reach a loopback port,
// so the address alone proves nothing.
#pragma once

#include <memory>
#include <string>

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

}  // namespace sc
