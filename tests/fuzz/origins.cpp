// Fuzzes the two origin rules: the central server origin an operator types
// (`serverURL`) and the control bridge origin (`bridge::CheckOrigin`),
// which is the pairing's server origin in practice.
//
// Input: the origin text.
//
// Checked: an accepted central origin is its own normal form (normalising
// it again gives it unchanged), is "https://" or "http://" followed by the
// host (with its port) and nothing else, uses plain HTTP only to
// "localhost" or a loopback address, and is accepted by the bridge rule
// too, so a paired server can always be asked for commands; an accepted
// bridge origin is HTTPS, or plain HTTP to "localhost", a service host
// name, or a loopback or private address, and it has no user information,
// query, fragment or path.
#include <string>

#include "base/url.h"
#include "bridge/origin.h"
#include "collector/central/central_api.h"
#include "fuzz_util.h"

namespace {

using sc::fuzz::Check;

bool PlainAllowedForBridge(const sc::ParsedURL& url) {
  const std::string host = url.Hostname();
  for (const auto& name : sc::bridge::kDefaultServiceHostNames)
    if (host == name) return true;
  const auto ip = sc::ParseIP(host);
  return host == "localhost" || (ip && (ip->IsLoopback() || ip->IsPrivate()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto origin = sc::serverURL(text)) {
    auto again = sc::serverURL(*origin);
    Check(again && *again == *origin, "a central origin is not its own normal form", *origin);
    auto url = sc::ParseURL(*origin);
    Check(url.has_value(), "a central origin does not parse", *origin);
    Check(*origin == url->scheme + "://" + url->host, "a central origin holds more than scheme and host", *origin);
    Check(url->path.empty() && !url->hasQuery && !url->hasFragment && !url->hasUserInfo,
          "a central origin with a path, query, fragment or user", *origin);
    if (url->scheme == "http") {
      const auto ip = sc::ParseIP(url->Hostname());
      Check(url->Hostname() == "localhost" || (ip && ip->IsLoopback()), "plain HTTP to a central server elsewhere",
            *origin);
    } else {
      Check(url->scheme == "https", "a central origin with another scheme", *origin);
    }
    auto bridge = sc::bridge::CheckOrigin(*origin, sc::bridge::kDefaultServiceHostNames);
    Check(bridge.has_value(), "the bridge refuses a central origin", *origin);
  } else {
    Check(Is(origin.error(), sc::errCentralOrigin) || Is(origin.error(), sc::errCentralRequiresHTTPS),
          "serverURL failed with another error", origin.error().text());
  }

  if (auto url = sc::bridge::CheckOrigin(text, sc::bridge::kDefaultServiceHostNames)) {
    Check(!url->Hostname().empty() && !url->hasUserInfo && !url->hasQuery && !url->hasFragment &&
              (url->path.empty() || url->path == "/") && url->opaque.empty(),
          "a bridge origin with more than an origin", std::string(text));
    Check(url->scheme == "https" || (url->scheme == "http" && PlainAllowedForBridge(*url)),
          "plain HTTP to a public bridge", std::string(text));
  }
  return 0;
}
