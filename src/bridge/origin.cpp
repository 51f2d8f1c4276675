/*
 * Decides whether a bridge origin may be used, first by its shape and then, for plain HTTP, by its
 * host.
 */
#include "bridge/origin.h"

#include <algorithm>

namespace sc::bridge {

Result<ParsedURL> CheckOrigin(std::string_view origin, std::span<const std::string> serviceHostNames) {
  auto url = ParseURL(origin);
  if (!url || url->host.empty() || url->Hostname().empty() || !url->opaque.empty() || url->hasUserInfo ||
      url->hasQuery || url->hasFragment || (!url->path.empty() && url->path != "/") ||
      (url->scheme != "https" && url->scheme != "http"))
    return Fail("independent command bridge unavailable");
  if (url->scheme == "http") {
    const std::string host = url->Hostname();
    const auto ip = ParseIP(host);
    // Names are compared as whole strings, so a subdomain of a listed name does not match. A host
    // that is no IP literal leaves `ip` empty and can pass only by name.
    const bool allowed = host == "localhost" ||
                         std::find(serviceHostNames.begin(), serviceHostNames.end(), host) != serviceHostNames.end() ||
                         (ip && (ip->IsLoopback() || ip->IsPrivate()));
    if (!allowed) return Fail("command bridge requires HTTPS outside the private service network");
  }
  return *std::move(url);
}

}  // namespace sc::bridge
