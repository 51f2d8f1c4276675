// The release files the central-server stand-in generates for update
// tests ("release": {"generate": {"size", "seed"}} of its admin API), and
// offering one through the stand-in.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/update.h"
#include "testing/stand_in_process.h"

namespace sc::testing {

// Byte `i` of the stand-in's generated release of seed `seed`; the same
// formula as its `ReleaseByte` (tools/central-stand-in/files.h).
inline char ReleaseByte(uint64_t seed, uint64_t i) {
  return static_cast<char>((i * 131 + (i >> 8) * 17 + seed * 29 + (i >> 16) * seed) & 0xff);
}

inline std::string ReleaseBytes(uint64_t size, uint64_t seed) {
  std::string out(size, '\0');
  for (uint64_t i = 0; i < size; ++i) out[i] = ReleaseByte(seed, i);
  return out;
}

// What an offer made: the manifest as the stand-in serves it, and the
// same decoded.
struct OfferedRelease {
  nlohmann::json json;
  UpdateManifest manifest;
};

// Offers a generated release of `size` bytes through `standIn`: "download"
// says how it is sent (see the admin API), `anyPlatform` serves the
// manifest whatever platform is asked for.
OfferedRelease OfferRelease(StandInProcess& standIn, const std::string& version, const std::string& platform,
                            uint64_t size, uint64_t seed = 1, const nlohmann::json& download = nlohmann::json::object(),
                            bool anyPlatform = false);

// Serves `manifest` (any JSON) as the release, with no file behind it.
void OfferManifest(StandInProcess& standIn, const nlohmann::json& manifest, bool anyPlatform = false);

}  // namespace sc::testing
