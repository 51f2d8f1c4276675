/*
 * Checks how a command permit is signed and verified, and which command receipts count as valid
 * outcomes. MakePermit supplies a permit that passes, a test changes it, Signed or a hand-computed
 * MAC fills in the signature, and VerifyText turns the result of Verify into text to compare with
 * one of three messages. A change to a signed member has to come before signing, or the signature
 * no longer fits it. The current time is passed to Verify, so the permit tests don't depend on the
 * machine's clock.
 */
#include "protocol/commands.h"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/control_fixtures.h"

namespace sc {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::MakePermit;
using testing::TestCommandSecret;

// The quarter second makes the signing bytes carry a fraction: it is written as 40.25Z, without
// trailing zeros.
const Time kIssued = Time::FromUnix(1'780'000'000, 250'000'000);
// These are the three refusals the permit tests tell apart. The middle one covers expiry,
// lifetime, an empty target and more, so its text alone doesn't say which rule failed; a test must
// break just the rule it means to check.
constexpr std::string_view kIdentityError =
    "command permit lacks its exact logical, physical or single-use dispatch identity";
constexpr std::string_view kTargetError = "command permit expired or target is invalid";
constexpr std::string_view kSignatureError = "invalid command permit";

// Takes its own copy, so the caller's permit stays unsigned. A failed Sign marks the test as
// failed but still returns the permit.
CommandPermit Signed(CommandPermit p, const std::string& secret = TestCommandSecret()) {
  EXPECT_TRUE(p.Sign(secret));
  return p;
}

// Returns an empty string when the permit passes, so one comparison covers both success and the
// exact reason for a refusal.
std::string VerifyText(const CommandPermit& p, const Time& now, std::string_view secret = TestCommandSecret(),
                       std::string_view installation = testing::kTestInstallationID) {
  auto st = p.Verify(secret, installation, now);
  return st ? std::string() : st.error().text();
}

// The signing bytes written out by hand and the MAC computed over them with
// the HMAC primitive (itself checked against RFC 4231): a change of member
// order, key or omission rule cannot pass by agreeing with itself.
TEST(CommandPermitTest, SigningBytesLayoutAndSignature) {
  CommandPermit p;
  p.DispatchNonce = "9f1c2b3a-4d5e-4f60-8172-839405a6b7c8";
  p.WriteIdentityRevision = 4;
  p.SourceDeviceID = "agc150-serial-2231";
  p.ModuleIdentity = "gw-01:unit-1";
  p.Version = 1;
  p.ID = "cmd-1";
  p.ActorID = "operator-17";
  p.InstallationID = "inst-1";
  p.SourceID = "src-1";
  p.TargetID = "generator-1";
  p.PlantID = "plant-9";
  p.SiteID = "site-3";
  p.ProfileID = "deif-agc150";
  p.ProfileChecksum = std::string(64, 'c');
  p.CommissioningRevision = 2;
  p.ControllerID = "AGC-1";
  p.Firmware = "1.38.0";
  p.Action = "start";
  p.IssuedAt = Time::FromUnix(1'780'000'000, 250'000'000);
  p.ExpiresAt = Time::FromUnix(1'780'000'005, 250'000'000);
  // An old signature is left in place on purpose. The expected text ends in "signature":"", so the
  // signature never covers itself, and signing again gives the same bytes. Mode is not set and
  // must not appear at all.
  p.Signature = "stale";
  const std::string want =
      R"({"dispatch_nonce":"9f1c2b3a-4d5e-4f60-8172-839405a6b7c8","write_identity_revision":4,)"
      R"("source_device_id":"agc150-serial-2231","communication_module_identity":"gw-01:unit-1","version":1,)"
      R"("id":"cmd-1","actor_id":"operator-17","installation_id":"inst-1","source_id":"src-1",)"
      R"("target_id":"generator-1","plant_id":"plant-9","site_id":"site-3","profile_id":"deif-agc150",)"
      R"("profile_checksum":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
      R"("commissioning_revision":2,"controller_id":"AGC-1","firmware":"1.38.0","action":"start",)"
      R"("issued_at":"2026-05-28T20:26:40.25Z","expires_at":"2026-05-28T20:26:45.25Z","signature":""})";
  EXPECT_EQ(p.SigningBytes(), want);
  EXPECT_EQ(p.Signature, "stale") << "SigningBytes works on a copy";

  ASSERT_TRUE(p.Sign(TestCommandSecret()));
  // The MAC is 32 bytes and is written as two hexadecimal digits per byte, hence 64 characters.
  EXPECT_EQ(p.Signature, HexEncode(HMACSHA256(TestCommandSecret(), want)));
  EXPECT_EQ(p.Signature.size(), 64u);
}

TEST(CommandPermitTest, LifetimeOfExactlyFiveSecondsPassesOneNanosecondMoreFails) {
  const CommandPermit ok = Signed(MakePermit(kIssued));
  EXPECT_EQ(VerifyText(ok, kIssued), "");
  // Expiry is exclusive: a permit is good up to 4.999999999 s after issue and refused at 5 s.
  EXPECT_EQ(VerifyText(ok, kIssued.Add(seconds(5) - nanoseconds(1))), "") << "last instant before expiry";
  EXPECT_EQ(VerifyText(ok, ok.ExpiresAt), kTargetError) << "now equal to expiry";

  CommandPermit longer = MakePermit(kIssued);
  // The check still happens at the moment of issue, when the permit is far from expired, so it is
  // the length of the lifetime that gets it refused.
  longer.ExpiresAt = kIssued.Add(seconds(5) + nanoseconds(1));
  EXPECT_EQ(VerifyText(Signed(longer), kIssued), kTargetError);
}

TEST(CommandPermitTest, IssuedAtMostOneSecondAhead) {
  const Time now = kIssued;
  // A permit may come from a clock slightly ahead of this one. Issued at now + 1 s it passes, and
  // at now + 1.000000001 s it is refused.
  CommandPermit ahead = MakePermit(now.Add(seconds(1)));
  EXPECT_EQ(VerifyText(Signed(ahead), now), "");
  CommandPermit further = MakePermit(now.Add(seconds(1) + nanoseconds(1)));
  EXPECT_EQ(VerifyText(Signed(further), now), kTargetError);
}

TEST(CommandPermitTest, EmptyModeIsAbsentFromSigningBytesWhateverTheReceivedText) {
  const CommandPermit p = Signed(MakePermit(kIssued));
  ASSERT_EQ(p.SigningBytes().find("\"mode\""), std::string::npos);

  // The same permit as the bridge might send it: "mode":"" present, members
  // reordered, spacing added.
  std::string text = json::Encode(p);
  // Replacing zero characters inserts the text before the "action" key. Decoding keeps only the
  // values, and SigningBytes writes them again in its own order and spacing, so the received
  // layout can't affect the signature.
  text.replace(text.find("\"action\""), 0, "\"mode\" : \"\" ,\n ");
  CommandPermit received;
  ASSERT_TRUE(json::DecodeStrict(" " + text + " ", received));
  EXPECT_EQ(received.SigningBytes(), p.SigningBytes());
  EXPECT_EQ(VerifyText(received, kIssued), "");

  // A mode that is set is signed, and its place is fixed between action and issued_at.
  CommandPermit withMode = MakePermit(kIssued);
  withMode.Action = "set_mode";
  withMode.Mode = "auto";
  EXPECT_NE(withMode.SigningBytes().find(R"("action":"set_mode","mode":"auto","issued_at")"), std::string::npos);
}

TEST(CommandPermitTest, UpperCaseSignatureVerifies) {
  CommandPermit p = Signed(MakePermit(kIssued));
  // The signature is compared by the bytes it spells, not as text, so the case of its digits
  // doesn't matter. The cast to unsigned char is needed because toupper is undefined for negative
  // values other than EOF.
  for (char& c : p.Signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(VerifyText(p, kIssued), "");
}

TEST(CommandPermitTest, NilDispatchNonceIsMissingIdentityEvenWithRightSignature) {
  CommandPermit p = MakePermit(kIssued);
  // The nil UUID is well formed, so a check of the format alone would let it through.
  p.DispatchNonce = "00000000-0000-0000-0000-000000000000";
  p = Signed(p);
  EXPECT_EQ(VerifyText(p, kIssued), kIdentityError);
}

TEST(CommandPermitTest, SecretOf31Bytes) {
  const std::string short31(31, 's');
  CommandPermit p = MakePermit(kIssued);
  auto st = p.Sign(short31);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "independent command identity required");
  // A refused Sign leaves the signature empty, so a caller that ignores the status does not hold a
  // signed permit.
  EXPECT_EQ(p.Signature, "");
  // Even a permit whose MAC was computed under the short secret.
  p.Signature = HexEncode(HMACSHA256(short31, p.SigningBytes()));
  // Verify receives the same 31-byte secret, so the MAC matches. The answer is still the target
  // error, which shows that the secret's length is checked in its own right.
  EXPECT_EQ(VerifyText(p, kIssued, short31), kTargetError);
}

// Each change breaks exactly one rule; the permit is re-signed so the
// earlier stages decide, not the signature.
TEST(CommandPermitTest, EachRuleDecidesItsStage) {
  struct Case {
    const char* name;
    void (*change)(CommandPermit&);
    std::string_view want;
  };
  // The cases on checksum, nonce, write identity revision, source device and module expect the
  // identity error; the rest expect the target error. The checksum is counted in bytes, so 62
  // digits are 31 bytes and too short. The installation identifier is compared exactly: unlike the
  // signature, it fails in upper case.
  const Case cases[] = {
      {"checksum not hex", [](CommandPermit& p) { p.ProfileChecksum[3] = 'g'; }, kIdentityError},
      {"checksum 31 bytes", [](CommandPermit& p) { p.ProfileChecksum.resize(62); }, kIdentityError},
      {"nonce not a UUID", [](CommandPermit& p) { p.DispatchNonce = "nonce-1"; }, kIdentityError},
      {"nonce empty", [](CommandPermit& p) { p.DispatchNonce.clear(); }, kIdentityError},
      {"write identity revision 0", [](CommandPermit& p) { p.WriteIdentityRevision = 0; }, kIdentityError},
      {"write identity revision negative", [](CommandPermit& p) { p.WriteIdentityRevision = -1; }, kIdentityError},
      {"source device empty", [](CommandPermit& p) { p.SourceDeviceID.clear(); }, kIdentityError},
      {"source device 201 bytes", [](CommandPermit& p) { p.SourceDeviceID = std::string(201, 'd'); },
       kIdentityError},
      {"module identity 201 bytes", [](CommandPermit& p) { p.ModuleIdentity = std::string(201, 'm'); },
       kIdentityError},
      {"version 2", [](CommandPermit& p) { p.Version = 2; }, kTargetError},
      {"id empty", [](CommandPermit& p) { p.ID.clear(); }, kTargetError},
      {"actor empty", [](CommandPermit& p) { p.ActorID.clear(); }, kTargetError},
      {"other installation", [](CommandPermit& p) { p.InstallationID[0] = '6'; }, kTargetError},
      {"installation in upper case",
       [](CommandPermit& p) { for (char& c : p.InstallationID) c = static_cast<char>(std::toupper(c)); },
       kTargetError},
      {"source empty", [](CommandPermit& p) { p.SourceID.clear(); }, kTargetError},
      {"target empty", [](CommandPermit& p) { p.TargetID.clear(); }, kTargetError},
      {"plant empty", [](CommandPermit& p) { p.PlantID.clear(); }, kTargetError},
      {"site empty", [](CommandPermit& p) { p.SiteID.clear(); }, kTargetError},
      {"profile empty", [](CommandPermit& p) { p.ProfileID.clear(); }, kTargetError},
      {"controller empty", [](CommandPermit& p) { p.ControllerID.clear(); }, kTargetError},
      {"firmware empty", [](CommandPermit& p) { p.Firmware.clear(); }, kTargetError},
      {"action empty", [](CommandPermit& p) { p.Action.clear(); }, kTargetError},
      {"commissioning revision 0", [](CommandPermit& p) { p.CommissioningRevision = 0; }, kTargetError},
      {"issued after expiry",
       [](CommandPermit& p) { p.IssuedAt = p.ExpiresAt; }, kTargetError},
      {"expired", [](CommandPermit& p) { p.ExpiresAt = p.IssuedAt.Add(-seconds(1)); }, kTargetError},
  };
  for (const auto& c : cases) {
    CommandPermit p = MakePermit(kIssued);
    c.change(p);
    // The MAC is computed directly instead of through Sign, so each case depends on Verify alone
    // and not on what Sign accepts. It must follow the change, since it covers the changed
    // members.
    p.Signature = HexEncode(HMACSHA256(TestCommandSecret(), p.SigningBytes()));
    EXPECT_EQ(VerifyText(p, kIssued), c.want) << c.name;
  }
  EXPECT_EQ(VerifyText(Signed(MakePermit(kIssued)), kIssued, TestCommandSecret(), ""), kTargetError)
      << "empty installation identifier given";
}

TEST(CommandPermitTest, SignatureMustMatchEveryByte) {
  const CommandPermit good = Signed(MakePermit(kIssued));
  struct Case {
    const char* name;
    std::string signature;
  };
  std::string lastDigit = good.Signature;
  // Picks a digit that is sure to differ and is still hexadecimal, so this case fails on the value
  // and not on the format.
  lastDigit.back() = lastDigit.back() == '0' ? '1' : '0';
  const Case cases[] = {
      {"last digit changed", lastDigit},
      {"not hexadecimal", std::string(64, 'x')},
      {"odd length", good.Signature.substr(1)},
      {"one byte short", good.Signature.substr(0, 62)},
      {"one byte long", good.Signature + "00"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    CommandPermit p = good;
    p.Signature = c.signature;
    EXPECT_EQ(VerifyText(p, kIssued), kSignatureError) << c.name;
  }
  CommandPermit otherSecret = MakePermit(kIssued);
  // A secret of 32 bytes is long enough for Sign, one more than the length refused above. Only the
  // mismatch with the verifying secret is left to fail.
  ASSERT_TRUE(otherSecret.Sign(std::string(32, 'z')));
  EXPECT_EQ(VerifyText(otherSecret, kIssued), kSignatureError);
  CommandPermit changedAfterSigning = good;
  // "stop" is not empty, so the permit still passes the rules on its members, and the MAC alone
  // reveals the change.
  changedAfterSigning.Action = "stop";
  EXPECT_EQ(VerifyText(changedAfterSigning, kIssued), kSignatureError);
}

TEST(CommandReceiptTest, ValidOutcomesAreExactlyTheSixPairs) {
  struct Case {
    std::string status, code;
    bool valid;
  };
  // Status and code are valid only as a pair: "accepted" and "controller_rejected" each occur in a
  // valid row but fail together. The comparison is case-sensitive, as "Unknown" shows.
  const Case cases[] = {
      {"unknown", "local_dispatch_claimed", true},
      {"accepted", "controller_transport_acknowledged", true},
      {"rejected", "controller_rejected", true},
      {"rejected", "authority_revoked_before_send", true},
      {"unknown", "delivery_outcome_unknown", true},
      {"expired", "permit_expired_before_send", true},
      {"accepted", "controller_rejected", false},
      {"unknown", "controller_transport_acknowledged", false},
      {"Unknown", "local_dispatch_claimed", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // The completion time is zero in every row, so a valid outcome doesn't depend on the command
    // having completed.
    CommandReceipt r{"cmd-1", c.status, c.code, kIssued, Time()};
    EXPECT_EQ(r.ValidOutcome(), c.valid) << c.status << " " << c.code;
  }
}

TEST(CommandReceiptTest, EveryMemberWrittenZeroTimeAsTheZeroInstant) {
  // A receipt that isn't completed still writes completed_at, as year 1, and decoding must turn
  // that text back into a time for which IsZero holds.
  CommandReceipt r{"cmd-1", "unknown", "local_dispatch_claimed", Time::FromUnix(1'780'000'000), Time()};
  EXPECT_EQ(json::Encode(r),
            R"({"id":"cmd-1","status":"unknown","code":"local_dispatch_claimed",)"
            R"("attempted_at":"2026-05-28T20:26:40Z","completed_at":"0001-01-01T00:00:00Z"})");
  CommandReceipt back;
  ASSERT_TRUE(json::DecodeStrict(json::Encode(r), back));
  EXPECT_EQ(back, r);
  EXPECT_TRUE(back.CompletedAt.IsZero());
}

}  // namespace
}  // namespace sc
