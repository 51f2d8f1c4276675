// Checks of a decoded control profile and command permit, shared by the
// control profile and control bridge harnesses.
//
// A fuzzed profile almost never carries a valid signature, which would stop
// verification at its first rule. So each profile is verified twice: as
// received, and signed afresh by the harness's own publisher (the test
// publisher key, signing through the system's cryptographic library and not
// through the code under test), which takes verification through all its
// rules. The same is done for permits with the shared secret.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "bridge/decode.h"
#include "fuzz_util.h"
#include "protocol/commands.h"
#include "protocol/control_profiles.h"
#include "testing/ed25519_signer.h"

namespace sc::fuzz {

inline const std::string& PublisherSeed() {
  static const std::string seed(32, '\x42');
  return seed;
}

inline const std::string& PublisherKey() {
  static const std::string key = sc::testing::Ed25519PublicKey(PublisherSeed());
  return key;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline void CheckProfile(const SignedControlProfile& received) {
  const ControlProfile& p = received.Profile;
  const std::string bytes = p.Bytes();
  Check(bytes == json::Encode(p), "Bytes is not the canonical encoding");
  Check(p.Checksum().size() == 64, "a checksum that is not 64 digits", p.Checksum());

  // The canonical bytes decode strictly into the same profile, whatever the
  // received text looked like, so the checksum survives a round trip.
  ControlProfile again;
  const Status st = bridge::Decode(bytes, again);
  Check(st.has_value(), "a profile's own bytes do not decode", st ? bytes : st.error().text());
  Check(again == p, "a profile changed through its own bytes", bytes);
  Check(again.Checksum() == p.Checksum(), "the checksum changed through a round trip");

  (void)received.Verify(PublisherKey());
  (void)received.Verify(std::string_view(PublisherKey()).substr(0, 31));

  SignedControlProfile resigned{p, Hex(sc::testing::Ed25519Sign(PublisherSeed(), bytes))};
  const Status verified = resigned.Verify(PublisherKey());
  Check(verified || verified.error().text() != "manufacturer mapping is not a trusted reviewed profile",
        "a profile signed by the publisher over its own bytes is not trusted");
  // The operational rules begin with the coverage rules.
  const Status coverage = p.VerifyFeedbackCoverage();
  const Status outcomes = p.VerifyOperationalOutcomes();
  if (!coverage) {
    Check(!outcomes && outcomes.error().text() == coverage.error().text(),
          "the operational rules passed a profile whose feedback coverage fails");
  }
  for (const ControlOperation& op : p.Operations) {
    const std::string effects = op.ExpectedEffects();
    Check(effects.starts_with(op.Effects), "expected effects do not begin with the operation's own text");
  }
}

// `secret` is the shared secret (at least 32 bytes), `installation` the
// command installation the permit is checked for.
inline void CheckPermit(const CommandPermit& received, std::string_view secret, std::string_view installation,
                        const Time& now) {
  (void)received.Verify(secret, installation, now);

  // The signing bytes are the permit with an empty signature, decoded back
  // into the same permit.
  CommandPermit unsigned_ = received;
  unsigned_.Signature.clear();
  CommandPermit fromBytes;
  const std::string bytes = received.SigningBytes();
  Check(bridge::Decode(bytes, fromBytes).has_value(), "a permit's signing bytes do not decode", bytes);
  Check(fromBytes == unsigned_, "a permit changed through its signing bytes", bytes);

  CommandPermit resigned = received;
  Check(resigned.Sign(secret).has_value(), "a permit cannot be signed with a long enough secret");
  Check(resigned.SigningBytes() == bytes, "signing changed the signing bytes");
  const Status verified = resigned.Verify(secret, installation, now);
  Check(verified || verified.error().text() != "invalid command permit",
        "a permit signed with the shared secret has an invalid signature");
  if (verified) {
    // What verifies now verifies with the signature in upper case too, and
    // never with another secret.
    CommandPermit upper = resigned;
    for (char& c : upper.Signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Check(upper.Verify(secret, installation, now).has_value(), "an upper-case signature fails");
    std::string other(secret);
    other.back() ^= 1;
    Check(!resigned.Verify(other, installation, now), "a permit verified under another secret");
  }
}

}  // namespace sc::fuzz
