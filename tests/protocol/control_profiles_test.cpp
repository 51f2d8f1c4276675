/*
 * Tests how a control profile is encoded, signed, verified and described. The checksum and
 * signature are taken over the profile's canonical bytes, so the early tests pin that exact text
 * and show which differences count. Verify covers the signature and the rules for references,
 * operations and mappings; feedback coverage adds the readings an action needs; operational
 * outcomes runs that coverage check before its own rules. The rule tests start from a complete
 * fixture, break one thing and compare the exact refusal text, signing after the change where
 * Verify is the subject.
 */
#include "protocol/control_profiles.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "testing/control_fixtures.h"

namespace sc {
namespace {

using testing::MakeControlProfile;
using testing::MakeOperation;
using testing::TestPublisher;

// One instance is created on first use and kept for the whole run, so signatures and the public
// key used to check them come from the same publisher.
const TestPublisher& Publisher() {
  static const TestPublisher p;
  return p;
}

std::string Text(const sc::Status& st) { return st ? std::string() : st.error().text(); }

// Signs the profile as it stands, then verifies it.
std::string VerifyText(const ControlProfile& p) {
  // Signing comes after the caller's change, so the signature always fits the altered profile and
  // a refusal comes from a content rule. A stale signature would hide that rule behind the
  // untrusted text.
  return Text(Publisher().SignProfile(p).Verify(Publisher().PublicKey()));
}

// Returns a reference into the profile, so callers edit the operation in place. It matches on
// action alone and takes the first hit, whatever its mode. With no match it records a failure
// without stopping the test and returns the first operation, which needs a profile with at least
// one.
ControlOperation& Op(ControlProfile& p, std::string_view action) {
  for (auto& op : p.Operations)
    if (op.Action == action) return op;
  ADD_FAILURE() << "no operation " << action;
  return p.Operations.front();
}

// 64 operations is the largest count that Verify takes, as 65 are refused below. The size checks
// are ASSERTs because the rest would prove little if the fixture returned a smaller profile.
TEST(ControlProfileTest, TypicalProfilePassesEveryCheck) {
  const ControlProfile p = MakeControlProfile(64, 128);
  ASSERT_EQ(p.Operations.size(), 64u);
  ASSERT_EQ(p.Feedback->Fields.size(), 128u);
  const SignedControlProfile s = Publisher().SignProfile(p);
  EXPECT_EQ(Text(s.Verify(Publisher().PublicKey())), "");
  EXPECT_EQ(Text(p.VerifyFeedbackCoverage()), "");
  EXPECT_EQ(Text(p.VerifyOperationalOutcomes()), "");
}

// The canonical bytes of a small profile written out by hand, and its
// checksum as SHA-256 of exactly that text.
TEST(ControlProfileTest, BytesLayoutAndChecksum) {
  // This profile is only encoded, never verified. It would not pass, since its evidence text has 8
  // bytes and Verify refuses even 19.
  ControlProfile p;
  p.ID = "p";
  p.Revision = 1;
  p.Provider = "deif_modbus";
  p.Model = "AGC 150";
  p.Firmware = "1.38.0";
  p.Module = "tcp";
  p.References = {{"https://d.example/m.pdf", std::string(64, 'a'), "A"}};
  ControlOperation op;
  op.AllowedFromModes = {"auto"};
  op.Action = "start";
  op.TargetKind = "generator";
  op.Effects = "Starts <engine> & runs";
  op.ModbusFunction = 5;
  // A zero address is left out of the canonical text, so modbus_function is followed directly by
  // modbus_value. The value 0xFF00 appears there in decimal, as 65280.
  op.ModbusAddress = 0;
  op.ModbusValue = 0xFF00;
  op.MaxFeedbackAgeSeconds = 4;
  op.PollIntervalSeconds = 2;
  op.CompletionTimeoutSeconds = 60;
  op.FeedbackFields = {"running"};
  // Only the two values that are present reach the text: running true and mains_breaker_closed
  // false. A present false is written while an absent value is dropped, so the two give different
  // checksums. The empty mode is dropped too.
  op.Outcome = ControlOutcome{true, std::nullopt, false, std::nullopt, std::nullopt, ""};
  p.Operations = {op};
  // Assigned last here but written first: the text has a fixed member order that does not depend
  // on the order of assignment.
  p.PendingInspection = PendingInspection{60, "evidence"};
  const std::string want =
      R"({"pending_inspection":{"maximum_delayed_delivery_seconds":60,"evidence":"evidence"},"id":"p",)"
      R"("revision":1,"provider":"deif_modbus","model":"AGC 150","firmware":"1.38.0","module":"tcp",)"
      R"("references":[{"url":"https://d.example/m.pdf",)"
      R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","revision":"A"}],)"
      R"("operations":[{"outcome":{"running":true,"mains_breaker_closed":false},"allowed_from_modes":["auto"],)"
      R"("action":"start","target_kind":"generator","effects":"Starts \u003cengine\u003e \u0026 runs",)"
      R"("modbus_function":5,"modbus_value":65280,"max_feedback_age_seconds":4,"poll_interval_seconds":2,)"
      R"("completion_timeout_seconds":60,"feedback_fields":["running"]}]})";
  EXPECT_EQ(p.Bytes(), want);
  // Hashes the handwritten text instead of p.Bytes(), so the checksum is tied to the expected
  // layout and not just to whatever the encoder produced.
  EXPECT_EQ(p.Checksum(), HexEncode(SHA256Sum(want)));
  EXPECT_EQ(p.Checksum().size(), 64u);
}

TEST(ControlProfileTest, ChecksumIgnoresMemberOrderAndSpacingOfTheReceivedText) {
  const ControlProfile p = MakeControlProfile(12, 24);
  const SignedControlProfile s = Publisher().SignProfile(p);
  // nlohmann writes object members in key order, not in declared order, and
  // indents: the same values in another text.
  const std::string reordered = nlohmann::json::parse(json::Encode(s)).dump(2);
  // Makes sure the two texts really differ. If they were equal, the checks below would pass
  // without testing anything.
  ASSERT_NE(reordered, json::Encode(s));
  SignedControlProfile received;
  ASSERT_TRUE(json::DecodeStrict(reordered, received));
  EXPECT_EQ(received.Profile.Bytes(), p.Bytes());
  EXPECT_EQ(received.Profile.Checksum(), p.Checksum());
  // The signature travels inside the text and still verifies, because Verify works on canonical
  // bytes rebuilt from the decoded values and not on the text that arrived.
  EXPECT_EQ(Text(received.Verify(Publisher().PublicKey())), "");

  // Explicit nulls for absent optionals are the same values.
  std::string withNulls = json::Encode(s);
  const std::string firstOperation = "\"operations\":[{";
  // Inserts the members right after the opening brace of the first operation, with a trailing
  // comma to join them to what follows. Empty strings and null mean the same as leaving a member
  // out, so the checksum must not move.
  withNulls.insert(withNulls.find(firstOperation) + firstOperation.size(),
                   "\"cloud_rejected_state\":\"\",\"normal_stop\":null,\"mode\":\"\",");
  SignedControlProfile nulls;
  ASSERT_TRUE(json::DecodeStrict(withNulls, nulls));
  EXPECT_EQ(nulls.Profile.Checksum(), p.Checksum());
}

TEST(ControlProfileTest, ChecksumChangesWithAnyValue) {
  const ControlProfile base = MakeControlProfile();
  const SignedControlProfile signedBase = Publisher().SignProfile(base);
  using Change = std::function<void(ControlProfile&)>;
  // Each change touches one value. Some cross the line between omitted and written: address 0 is
  // left out of the text while 1 is written, and an outcome goes from absent to a present false.
  // The order of list entries counts, unlike the order of object members, so swapping two allowed
  // modes changes the checksum.
  const std::pair<const char*, Change> changes[] = {
      {"one character of the effects", [](auto& p) { p.Operations[0].Effects += "."; }},
      {"revision", [](auto& p) { p.Revision = 4; }},
      {"register value", [](auto& p) { Op(p, "set_mode").ModbusValue = 3; }},
      {"coil address 0 to 1", [](auto& p) { Op(p, "start").ModbusAddress = 1; }},
      {"outcome absent to present false", [](auto& p) { Op(p, "start").Outcome->MainsBreaker = false; }},
      {"outcome false to true", [](auto& p) { Op(p, "generator_breaker_open").Outcome->GeneratorBreaker = true; }},
      {"feedback scale", [](auto& p) { p.Feedback->Fields[0].Scale = 1; }},
      {"feedback value text", [](auto& p) { p.Feedback->Fields[5].Values["4"] = "mains-parallel"; }},
      {"allowed mode order", [](auto& p) { std::swap(p.Operations[0].AllowedFromModes[0], p.Operations[0].AllowedFromModes[1]); }},
      {"inspection removed", [](auto& p) { p.PendingInspection.reset(); }},
      {"reference revision", [](auto& p) { p.References[0].Revision = "B"; }},
  };
  for (const auto& [name, change] : changes) {
    ControlProfile p = base;
    change(p);
    EXPECT_NE(p.Checksum(), base.Checksum()) << name;
    // Pairs the changed profile with the signature made for the base. Verify must refuse it even
    // where the new values would be valid if signed again, such as revision 4.
    SignedControlProfile stale{p, signedBase.Signature};
    EXPECT_EQ(Text(stale.Verify(Publisher().PublicKey())), "manufacturer mapping is not a trusted reviewed profile")
        << name;
  }
}

TEST(ControlProfileTest, SignatureChecks) {
  const SignedControlProfile good = Publisher().SignProfile(MakeControlProfile());
  const std::string key = Publisher().PublicKey();
  constexpr std::string_view kUntrusted = "manufacturer mapping is not a trusted reviewed profile";
  EXPECT_EQ(Text(good.Verify(key)), "");

  SignedControlProfile upper = good;
  // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
  // the cast to unsigned char first.
  for (char& c : upper.Signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Text(upper.Verify(key)), "") << "either letter case";

  EXPECT_EQ(Text(good.Verify(TestPublisher(std::string(32, '\x07')).PublicKey())), kUntrusted) << "other key";
  EXPECT_EQ(Text(good.Verify(key.substr(0, 31))), kUntrusted) << "31-byte key";
  EXPECT_EQ(Text(good.Verify(key + "x")), kUntrusted) << "33-byte key";
  SignedControlProfile notHex = good;
  // Keeps the signature at its full length, so it is the invalid hex digit that gets refused and
  // not the size.
  notHex.Signature[0] = 'z';
  EXPECT_EQ(Text(notHex.Verify(key)), kUntrusted);
  SignedControlProfile empty = good;
  empty.Signature.clear();
  EXPECT_EQ(Text(empty.Verify(key)), kUntrusted);
  // A signature over the whole signed record, or over a pretty-printed
  // profile, is not one over the canonical bytes.
  SignedControlProfile overText = good;
  // Parsing and dumping puts the members in key order, so this is a genuine signature by the right
  // key over the same values in different bytes. It must fail, or the byte layout would not be
  // binding.
  overText.Signature = TestPublisher::ToHex(Publisher().Sign(nlohmann::json::parse(good.Profile.Bytes()).dump()));
  EXPECT_EQ(Text(overText.Verify(key)), kUntrusted);
}

TEST(ControlProfileTest, VerifyRulesInOrder) {
  using Change = std::function<void(ControlProfile&)>;
  struct Case {
    const char* name;
    Change change;
    std::string_view want;
  };
  // Numeric limits are tried with refused values on both sides, such as a delay of 0 and 3601,
  // evidence of 19 and 2001 bytes, or a feedback age of 0 and 11. Many rules share one text, so
  // the case name is what tells them apart when an expectation fails.
  const Case cases[] = {
      {"feedback plan checked with the provider", [](auto& p) { p.Feedback->Fields[0].ModbusFunction = 16; },
       "unverified read-only Modbus feedback mapping"},
      {"inspection delay 0", [](auto& p) { p.PendingInspection->MaximumDelayedDeliverySeconds = 0; },
       "pending-operation inspection evidence is incomplete"},
      {"inspection delay 3601", [](auto& p) { p.PendingInspection->MaximumDelayedDeliverySeconds = 3601; },
       "pending-operation inspection evidence is incomplete"},
      {"evidence of 19 bytes", [](auto& p) { p.PendingInspection->Evidence = std::string(19, 'e'); },
       "pending-operation inspection evidence is incomplete"},
      {"evidence of 2001 bytes", [](auto& p) { p.PendingInspection->Evidence = std::string(2001, 'e'); },
       "pending-operation inspection evidence is incomplete"},
      {"no id", [](auto& p) { p.ID.clear(); }, "incomplete control profile"},
      {"revision 0", [](auto& p) { p.Revision = 0; }, "incomplete control profile"},
      {"no model", [](auto& p) { p.Model.clear(); }, "incomplete control profile"},
      {"no firmware", [](auto& p) { p.Firmware.clear(); }, "incomplete control profile"},
      {"no module", [](auto& p) { p.Module.clear(); }, "incomplete control profile"},
      {"no references", [](auto& p) { p.References.clear(); }, "incomplete control profile"},
      {"no operations", [](auto& p) { p.Operations.clear(); }, "incomplete control profile"},
      {"65 operations",
       [](auto& p) {
         // The loop ends on the size, whatever number of operations the fixture starts with. The
         // counter only makes the modes distinct (extra_0, extra_1 and so on), so the operations
         // are not duplicates and the count is the one rule broken.
         for (int i = 0; p.Operations.size() < 65; ++i)
           p.Operations.push_back(MakeOperation("set_mode", "extra_" + std::to_string(i)));
       },
       "incomplete control profile"},
      {"unknown provider", [](auto& p) { p.Provider = "modbus"; }, "incomplete control profile"},
      {"provider in capitals", [](auto& p) { p.Provider = "DEIF_MODBUS"; }, "incomplete control profile"},
      {"reference digest not hex", [](auto& p) { p.References[0].SHA256[0] = 'x'; },
       "manufacturer reference is incomplete"},
      {"reference without revision", [](auto& p) { p.References[0].Revision.clear(); },
       "manufacturer reference is incomplete"},
      {"reference over plain http", [](auto& p) { p.References[0].URL = "http://docs.example.com/a.pdf"; },
       "manufacturer reference is incomplete"},
      {"reference with a user name", [](auto& p) { p.References[0].URL = "https://me@docs.example.com/a.pdf"; },
       "manufacturer reference is incomplete"},
      {"reference with a query", [](auto& p) { p.References[0].URL = "https://docs.example.com/a.pdf?v=2"; },
       "manufacturer reference is incomplete"},
      {"reference with a fragment", [](auto& p) { p.References[0].URL = "https://docs.example.com/a.pdf#p4"; },
       "manufacturer reference is incomplete"},
      {"reference without host", [](auto& p) { p.References[0].URL = "https:///a.pdf"; },
       "manufacturer reference is incomplete"},
      {"reference not a URL", [](auto& p) { p.References[0].URL = "docs example"; },
       "manufacturer reference is incomplete"},
      {"action outside the allowlist", [](auto& p) { p.Operations[0].Action = "emergency_stop"; },
       "action or physical target is outside the supported command allowlist"},
      {"wrong target kind", [](auto& p) { Op(p, "mains_breaker_open").TargetKind = "generator_breaker"; },
       "action or physical target is outside the supported command allowlist"},
      {"mode on start", [](auto& p) { Op(p, "start").Mode = "auto"; }, "invalid command mode"},
      {"set_mode without mode", [](auto& p) { Op(p, "set_mode").Mode.clear(); }, "invalid command mode"},
      {"mode with a space", [](auto& p) { Op(p, "load_transfer").Mode = "to generator"; }, "invalid command mode"},
      {"same action, mode and target twice", [](auto& p) { p.Operations.push_back(p.Operations[0]); },
       "unverified command operating limits"},
      {"no effects", [](auto& p) { p.Operations[0].Effects.clear(); }, "unverified command operating limits"},
      {"no feedback fields", [](auto& p) { p.Operations[0].FeedbackFields.clear(); },
       "unverified command operating limits"},
      {"no allowed modes", [](auto& p) { p.Operations[0].AllowedFromModes.clear(); },
       "unverified command operating limits"},
      {"feedback age 0", [](auto& p) { p.Operations[0].MaxFeedbackAgeSeconds = 0; },
       "unverified command operating limits"},
      {"feedback age 11", [](auto& p) { p.Operations[0].MaxFeedbackAgeSeconds = 11; },
       "unverified command operating limits"},
      {"poll interval 0", [](auto& p) { p.Operations[0].PollIntervalSeconds = 0; },
       "unverified command operating limits"},
      {"poll interval 6 under age 10",
       [](auto& p) {
         // The age is raised to 10 so that an interval of 6 stays below it. The refusal then shows
         // that the interval has an upper limit of its own, apart from the rule that ties it to
         // the age.
         p.Operations[0].MaxFeedbackAgeSeconds = 10;
         p.Operations[0].PollIntervalSeconds = 6;
       },
       "unverified command operating limits"},
      {"poll interval 5 above age 4",
       [](auto& p) {
         // Here the age is the limit that is broken: 5 is more than 4. An interval equal to the
         // age passes in the next test.
         p.Operations[0].MaxFeedbackAgeSeconds = 4;
         p.Operations[0].PollIntervalSeconds = 5;
       },
       "unverified command operating limits"},
      {"completion timeout 0", [](auto& p) { p.Operations[0].CompletionTimeoutSeconds = 0; },
       "unverified command operating limits"},
      {"completion timeout 3601", [](auto& p) { p.Operations[0].CompletionTimeoutSeconds = 3601; },
       "unverified command operating limits"},
      {"allowed mode with a dot", [](auto& p) { p.Operations[0].AllowedFromModes.push_back("a.b"); },
       "unverified controller operating mode"},
      {"coil value 1", [](auto& p) { Op(p, "start").ModbusValue = 1; }, "unsupported Modbus write mapping"},
      {"write function 16", [](auto& p) { Op(p, "start").ModbusFunction = 16; }, "unsupported Modbus write mapping"},
      {"cloud path on Modbus", [](auto& p) { Op(p, "start").CloudPath = "/devicedata/sendaction"; },
       "unsupported Modbus write mapping"},
      {"rejection state with a space", [](auto& p) { Op(p, "start").CloudRejectedState = "not ok"; },
       "invalid documented Cloud Plus rejection state"},
  };
  for (const auto& c : cases) {
    ControlProfile p = MakeControlProfile();
    c.change(p);
    EXPECT_EQ(VerifyText(p), c.want) << c.name;
  }
}

TEST(ControlProfileTest, VerifyEdgesThatPass) {
  using Change = std::function<void(ControlProfile&)>;
  // These sit next to refused cases: 64 operations against 65, an interval of 4 under an age of 4
  // against 5. A missing feedback plan or inspection passes because Verify treats both as
  // optional; it is the coverage and outcome checks that require them.
  const std::pair<const char*, Change> cases[] = {
      {"coil off", [](auto& p) { Op(p, "start").ModbusValue = 0x0000; }},
      {"coil on", [](auto& p) { Op(p, "start").ModbusValue = 0xFF00; }},
      {"register of any value",
       [](auto& p) {
         // Function 6 writes a holding register, where any 16-bit value is meaningful. Function 5
         // writes a coil and takes only 0x0000 or 0xFF00, so 0x1234 would be refused without this
         // line.
         Op(p, "start").ModbusFunction = 6;
         Op(p, "start").ModbusValue = 0x1234;
       }},
      {"poll interval equal to age 4",
       [](auto& p) {
         p.Operations[0].MaxFeedbackAgeSeconds = 4;
         p.Operations[0].PollIntervalSeconds = 4;
       }},
      {"reference scheme in capitals", [](auto& p) { p.References[0].URL = "HTTPS://docs.example.com/a.pdf"; }},
      {"reference with a port", [](auto& p) { p.References[0].URL = "https://docs.example.com:8443/a.pdf"; }},
      {"same action, other mode", [](auto& p) { p.Operations.push_back(MakeOperation("set_mode", "manual")); }},
      {"a documented rejection state", [](auto& p) { Op(p, "start").CloudRejectedState = "refused"; }},
      {"no feedback plan at all", [](auto& p) { p.Feedback.reset(); }},
      {"no inspection", [](auto& p) { p.PendingInspection.reset(); }},
      {"64 operations", [](auto& p) { p = MakeControlProfile(64); }},
  };
  for (const auto& [name, change] : cases) {
    ControlProfile p = MakeControlProfile();
    change(p);
    EXPECT_EQ(VerifyText(p), "") << name;
  }
}

// Turns the Modbus fixture into a valid Cloud Plus profile by moving every operation from one
// mapping to the other. The feedback plan, whose fields are Modbus mappings, is dropped, which
// Verify allows.
ControlProfile SmartGenProfile() {
  ControlProfile p = MakeControlProfile();
  p.Provider = "smartgen";
  p.Feedback.reset();
  for (auto& op : p.Operations) {
    // A cloud operation may not keep a Modbus function: setting it back to 5 is refused in the
    // next test. Address and value are cleared along with it.
    op.ModbusFunction = 0;
    op.ModbusAddress = 0;
    op.ModbusValue = 0;
    op.CloudPath = "/devicedata/sendaction";
    op.CloudAction = op.Action;
    op.CloudAddress = "0x01";
    op.CloudAcceptedState = "success";
  }
  return p;
}

TEST(ControlProfileTest, CloudPlusMappings) {
  EXPECT_EQ(VerifyText(SmartGenProfile()), "");
  using Change = std::function<void(ControlProfile&)>;
  // The path is compared with letter case, so SendAction is refused. The accepted state may be
  // success or ok but not accepted. The rejected state must differ from the accepted one: success
  // is refused because the base already uses it for acceptance, while failed passes.
  const std::pair<Change, std::string_view> cases[] = {
      {[](auto& p) { p.Operations[0].ModbusFunction = 5; }, "unsupported Cloud Plus mapping"},
      {[](auto& p) { p.Operations[0].CloudPath = "/devicedata/SendAction"; }, "unsupported Cloud Plus mapping"},
      {[](auto& p) { p.Operations[0].CloudAction.clear(); }, "unsupported Cloud Plus mapping"},
      {[](auto& p) { p.Operations[0].CloudAddress.clear(); }, "unsupported Cloud Plus mapping"},
      {[](auto& p) { p.Operations[0].CloudAcceptedState = "accepted"; }, "unsupported Cloud Plus mapping"},
      {[](auto& p) { p.Operations[0].CloudAcceptedState = "ok"; }, ""},
      {[](auto& p) { p.Operations[0].CloudRejectedState = "success"; }, "invalid documented Cloud Plus rejection state"},
      {[](auto& p) { p.Operations[0].CloudRejectedState = "failed"; }, ""},
  };
  for (const auto& [change, want] : cases) {
    ControlProfile p = SmartGenProfile();
    change(p);
    EXPECT_EQ(VerifyText(p), want);
  }
}

TEST(ControlProfileTest, FeedbackCoverage) {
  using Change = std::function<void(ControlProfile&)>;
  // The plan holds the mapping of each field and an operation's FeedbackFields names those it
  // needs; coverage compares the two. An action may ask for more than its required fields if they
  // are mapped: startup_fault is in the plan and passes, startup_stage is not and is refused.
  // Dropping a required name, such as transfer_complete from load_transfer, is refused even though
  // the plan still maps it.
  const std::pair<Change, std::string_view> cases[] = {
      {[](auto& p) { p.Feedback.reset(); }, "signed independent control feedback mappings are required"},
      {[](auto& p) { p.Feedback->Fields.pop_back(); },
       "actual controller/module identity and operating-state feedback are required"},
      {[](auto& p) { std::erase(Op(p, "stop").FeedbackFields, "normal_stop_permitted"); },
       "action is missing its documented safety or completion feedback"},
      {[](auto& p) { std::erase(Op(p, "load_transfer").FeedbackFields, "transfer_complete"); },
       "action is missing its documented safety or completion feedback"},
      {[](auto& p) { Op(p, "start").FeedbackFields.push_back("startup_stage"); },
       "an action's required feedback has no verified mapping"},
      {[](auto& p) { Op(p, "start").FeedbackFields.push_back("startup_fault"); }, ""},
  };
  for (const auto& [change, want] : cases) {
    ControlProfile p = MakeControlProfile();
    change(p);
    EXPECT_EQ(Text(p.VerifyFeedbackCoverage()), want) << want;
  }
  // The inspection's own rule (pending-operation and sequence feedback
  // mapped) is always preceded by the plan check, which requires both.
  ControlProfile p = MakeControlProfile();
  std::erase_if(p.Feedback->Fields, [](const auto& f) { return f.Name == "pending_operations"; });
  EXPECT_EQ(Text(p.VerifyFeedbackCoverage()),
            "actual controller/module identity and operating-state feedback are required");
}

TEST(ControlProfileTest, OperationalOutcomes) {
  using Change = std::function<void(ControlProfile&)>;
  struct Case {
    const char* name;
    Change change;
    std::string_view want;
  };
  // Coverage runs first, so a profile without a plan gets the coverage text. The mode actions are
  // split by effect: set_mode is refused if the mode may start equipment or connect load,
  // set_load_mode if it may do neither. The stop phases of the fixture add up to 120 s, so a
  // timeout of 119 is refused. An absent outcome value fails like a wrong one, as with Running on
  // start.
  const Case cases[] = {
      {"coverage first", [](auto& p) { p.Feedback.reset(); },
       "signed independent control feedback mappings are required"},
      {"no inspection", [](auto& p) { p.PendingInspection.reset(); },
       "documented delayed-operation inspection is required"},
      {"mode effects missing", [](auto& p) { Op(p, "set_mode").ModeEffects.reset(); },
       "mode effects require documented review"},
      {"mode effects not reviewed", [](auto& p) { Op(p, "set_load_mode").ModeEffects->Reviewed = false; },
       "mode effects require documented review"},
      {"set_mode of a mode that may connect load", [](auto& p) { Op(p, "set_mode").ModeEffects->MayConnectLoad = true; },
       "modes that can start or connect equipment require the separate load-mode permission"},
      {"set_mode of a mode that may start equipment",
       [](auto& p) { Op(p, "set_mode").ModeEffects->MayStartEquipment = true; },
       "modes that can start or connect equipment require the separate load-mode permission"},
      {"set_load_mode of a harmless mode", [](auto& p) { Op(p, "set_load_mode").ModeEffects->MayConnectLoad = false; },
       "modes that can start or connect equipment require the separate load-mode permission"},
      {"no outcome", [](auto& p) { Op(p, "fault_reset").Outcome.reset(); },
       "verified physical completion criteria are required"},
      {"stop without sequence", [](auto& p) { Op(p, "stop").NormalStop.reset(); },
       "normal stop requires verified controller-managed unload, cooldown and stopping timings"},
      {"stop not controller managed", [](auto& p) { Op(p, "stop").NormalStop->ControllerManaged = false; },
       "normal stop requires verified controller-managed unload, cooldown and stopping timings"},
      {"stop unload unverified", [](auto& p) { Op(p, "stop").NormalStop->UnloadVerified = false; },
       "normal stop requires verified controller-managed unload, cooldown and stopping timings"},
      {"stop cooldown unverified", [](auto& p) { Op(p, "stop").NormalStop->CooldownVerified = false; },
       "normal stop requires verified controller-managed unload, cooldown and stopping timings"},
      {"stop unload 3601", [](auto& p) { Op(p, "stop").NormalStop->MaximumUnloadSeconds = 3601; },
       "normal stop requires verified controller-managed unload, cooldown and stopping timings"},
      {"stop cooldown negative", [](auto& p) { Op(p, "stop").NormalStop->CooldownSeconds = -1; },
       "normal stop requires verified controller-managed unload, cooldown and stopping timings"},
      {"stop stopping 0", [](auto& p) { Op(p, "stop").NormalStop->MaximumStoppingSeconds = 0; },
       "normal stop requires verified controller-managed unload, cooldown and stopping timings"},
      {"stop timeout one second short", [](auto& p) { Op(p, "stop").CompletionTimeoutSeconds = 119; },
       "normal stop requires verified controller-managed unload, cooldown and stopping timings"},
      {"stop outcome running absent", [](auto& p) { Op(p, "stop").Outcome->Running.reset(); },
       "normal stop needs stopped and completed controller sequence feedback"},
      {"stop outcome sequence not idle", [](auto& p) { Op(p, "stop").Outcome->SequenceIdle = false; },
       "normal stop needs stopped and completed controller sequence feedback"},
      {"start outcome running absent", [](auto& p) { Op(p, "start").Outcome->Running.reset(); },
       "start needs actual running feedback"},
      {"start outcome running false", [](auto& p) { Op(p, "start").Outcome->Running = false; },
       "start needs actual running feedback"},
      {"mode outcome differs", [](auto& p) { Op(p, "set_mode").Outcome->Mode = "manual"; },
       "mode completion must match the exact selected mode"},
      {"load mode outcome absent", [](auto& p) { Op(p, "set_load_mode").Outcome->Mode.clear(); },
       "mode completion must match the exact selected mode"},
      {"transfer without generator breaker", [](auto& p) { Op(p, "load_transfer").Outcome->GeneratorBreaker.reset(); },
       "transfer direction and final breaker/sequence feedback are required"},
      {"transfer not complete", [](auto& p) { Op(p, "load_transfer").Outcome->TransferComplete = false; },
       "transfer direction and final breaker/sequence feedback are required"},
      {"transfer sequence absent", [](auto& p) { Op(p, "load_transfer").Outcome->SequenceIdle.reset(); },
       "transfer direction and final breaker/sequence feedback are required"},
      {"generator breaker close outcome false",
       [](auto& p) { Op(p, "generator_breaker_close").Outcome->GeneratorBreaker = false; },
       "generator breaker completion requires actual position"},
      {"generator breaker open outcome absent",
       [](auto& p) { Op(p, "generator_breaker_open").Outcome->GeneratorBreaker.reset(); },
       "generator breaker completion requires actual position"},
      {"mains breaker open outcome true", [](auto& p) { Op(p, "mains_breaker_open").Outcome->MainsBreaker = true; },
       "mains breaker completion requires actual position"},
      {"unknown action", [](auto& p) { p.Operations[0].Action = "reboot"; }, "unsupported physical outcome"},
  };
  for (const auto& c : cases) {
    ControlProfile p = MakeControlProfile();
    c.change(p);
    // Called on the bare profile without signing it, since this check does not look at a
    // signature.
    EXPECT_EQ(Text(p.VerifyOperationalOutcomes()), c.want) << c.name;
  }

  // Edges that pass: a stop whose timeout is exactly the sum, a transfer
  // whose final breakers are stated either way, a load mode that may start.
  ControlProfile p = MakeControlProfile();
  Op(p, "stop").CompletionTimeoutSeconds = 120;
  Op(p, "load_transfer").Outcome->MainsBreaker = true;
  // Reviewed, may start equipment, but may not connect load. One of the two effects is enough to
  // make a mode belong to set_load_mode.
  Op(p, "set_load_mode").ModeEffects = ControlModeEffects{true, true, false};
  // An empty outcome is accepted for a fault reset, while a missing one is refused in the table
  // above. The outcome must exist, but this action asks for no particular value in it.
  Op(p, "fault_reset").Outcome = ControlOutcome{};
  EXPECT_EQ(Text(p.VerifyOperationalOutcomes()), "");
}

// Keeps the two levels apart: a profile can be validly signed and still not be fit for operation.
// Code that relies on completion criteria therefore needs the second check as well as Verify.
TEST(ControlProfileTest, ProfileWithoutInspectionPassesVerifyButNotOperationalOutcomes) {
  ControlProfile p = MakeControlProfile();
  p.PendingInspection.reset();
  EXPECT_EQ(VerifyText(p), "");
  EXPECT_EQ(Text(p.VerifyOperationalOutcomes()), "documented delayed-operation inspection is required");
}

TEST(ControlProfileTest, ExpectedEffects) {
  struct Case {
    const char* action;
    std::optional<ControlModeEffects> effects;
    std::string want;
  };
  // The result is the operation's own effects text plus sentences chosen by action, or by the mode
  // effects for set_load_mode, with the starting sentence before the load sentence. Actions with
  // nothing to add return the text unchanged, with no trailing space. The last case is not
  // reviewed and still gets its warning, so the wording does not depend on the review flag.
  const Case cases[] = {
      {"stop", std::nullopt, "E. The controller will manage unloading, cooldown and stopping."},
      {"start", std::nullopt, "E. The engine may start."},
      {"load_transfer", std::nullopt,
       "E. The controller may start or stop equipment, move breakers and transfer connected load."},
      {"mains_breaker_open", std::nullopt, "E. The selected breaker may open and disconnect load."},
      {"generator_breaker_open", std::nullopt, "E. The selected breaker may open and disconnect load."},
      {"generator_breaker_close", std::nullopt, "E. The selected breaker may close and connect load."},
      {"fault_reset", std::nullopt, "E."},
      {"set_mode", ControlModeEffects{true, false, false}, "E."},
      {"set_load_mode", ControlModeEffects{true, true, true},
       "E. This mode may start equipment. This mode may move breakers and connect load."},
      {"set_load_mode", ControlModeEffects{false, false, true}, "E. This mode may move breakers and connect load."},
  };
  for (const auto& c : cases) {
    ControlOperation op;
    op.Action = c.action;
    op.Effects = "E.";
    op.ModeEffects = c.effects;
    EXPECT_EQ(op.ExpectedEffects(), c.want) << c.action;
  }
}

}  // namespace
}  // namespace sc
