// What the stand-in's control bridge keeps: the command identities it
// knows (each with its shared secret, equipment binding, signed control
// profile and controller settings), the deliveries scripted for them, the
// deliveries issued, the scripted faults of its answers, and a test
// publisher key that signs control profiles.
//
// The bridge serves "/api/v1/site-command" beside the site-agent API
// (routes in bridge_api.cpp). It verifies every request as a bridge must
// (headers, signature, time window, single-use nonce, canonical bodies) and
// signs every answer to a known identity with that identity's secret; what
// it received is kept in the stand-in's received log. All of it is guarded
// by `StandIn::mu`.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge_wire.h"
#include "exchange.h"

namespace standin {

inline constexpr std::string_view kSiteCommandBase = "/api/v1/site-command";

struct BridgeIdentity {
  std::string sourceID;        // canonical UUID text
  std::string installationID;  // canonical UUID text
  std::string secret;          // the shared secret's bytes
  Json binding;                // served as given
  std::string profileText;     // the profile's bytes, served and signed exactly as given
  std::string profileSignature;  // hexadecimal, served as given
  Json settings;               // served as given
  int64_t version = 1;         // "version" of the configuration answer
  std::set<std::string> nonces;  // request nonces seen: each is accepted once
};

// A delivery scripted by the admin API: the spec as given, built into its
// lease and permit when first handed out (so the permit's five seconds
// start then), and handed out `times` times.
struct BridgeDelivery {
  std::string sourceID;
  std::string nonce;     // the lease's nonce, fixed when scripted
  std::string intentID;  // fixed when scripted
  Json spec;
  int times = 1;
  bool authorize = true;  // the answer to its authorization
  int grantedAuthorizations = -1;  // when >= 0, only the first that many are granted

  // Once handed out: the canonical texts, and how often each was used.
  std::string leaseText;
  std::string permitText;
  int authorizations = 0;
  int receipts = 0;
  bool built() const { return !leaseText.empty(); }
  std::string DeliveryText() const { return "{\"lease\":" + leaseText + ",\"permit\":" + permitText + "}"; }
};

// One scripted fault of the bridge's answers (see bridge_api.cpp).
struct BridgeFault {
  std::string route;  // "command_configuration", ... or "*"
  int times = 1;      // 0: until cleared
  Json spec;
};

struct BridgeState {
  BridgeState();

  std::map<std::string, BridgeIdentity> identities;  // by source id
  std::vector<BridgeDelivery> deliveries;            // in the order scripted
  std::vector<BridgeFault> faults;
  std::string publisherSeed;  // Ed25519 private key (32 bytes) of the test publisher
  int64_t maxClockSkewSeconds = 120;  // accepted distance of a request's time from the server's
};

}  // namespace standin
