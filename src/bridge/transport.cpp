#include "bridge/transport.h"

#include <cstdlib>

namespace sc::bridge {

HTTPClientOptions HTTPOptions() {
  HTTPClientOptions o;
  o.timeout = kRequestTimeout;
  // Empty in the field; tests and the simulated site name the stand-in's
  // test CA. Verification itself is never switched off.
  if (const char* roots = std::getenv(std::string(kExtraRootsEnv).c_str())) o.extraRootsFile = roots;
  return o;
}

Transport HTTPTransport(std::shared_ptr<HTTPClient> http) {
  return [http = std::move(http)](const Context& ctx, const HTTPClientRequest& request) {
    return http->Do(ctx, request);
  };
}

Client NewClient(std::string origin, const UUID& sourceID, const UUID& installationID, std::string secret,
                 std::shared_ptr<HTTPClient> http) {
  if (!http) http = std::make_shared<HTTPClient>(HTTPOptions());
  Client c;
  c.AgentSourceID = sourceID;
  c.AgentInstallationID = installationID;
  c.MaxResponseBytes = kControlMaxResponseBytes;
  c.Origin = std::move(origin);
  c.Secret = std::move(secret);
  c.HTTP = HTTPTransport(std::move(http));
  return c;
}

}  // namespace sc::bridge
