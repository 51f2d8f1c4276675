// Fuzzes the signed control profile as the control bridge delivers it
// inside its configuration answer: strict decoding (the bridge's rule),
// then every check the collector makes before it reads feedback or writes.
//
// Input: the profile text ({"profile":{...},"signature":"..."}).
//
// Checked (profile_checks.h): strict decoding agrees with the JSON
// decoder's strict mode; the canonical bytes decode into the same profile
// and keep its checksum; a profile signed over its own bytes by the trusted
// publisher is trusted (it may fail a later rule, never the signature
// rule); the operational rules fail whenever the feedback coverage fails.
#include "bridge/decode.h"
#include "fuzz_util.h"
#include "profile_checks.h"
#include "protocol/control_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sc::SignedControlProfile profile;
  const bool strict = sc::fuzz::CheckDecode<sc::SignedControlProfile>(text, sc::json::Mode::kStrict).has_value();
  if (!sc::bridge::Decode(text, profile)) {
    sc::fuzz::Check(!strict, "the bridge's rule refuses a profile that strict decoding accepts");
    return 0;
  }
  sc::fuzz::CheckProfile(profile);
  return 0;
}
