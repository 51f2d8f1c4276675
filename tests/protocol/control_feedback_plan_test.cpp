/*
 * Checks the rules that a plan for reading controller feedback must meet before it is used, and
 * its JSON form. MakeFeedbackPlan gives a valid Modbus plan and SmartGenPlan turns it into a valid
 * Cloud Plus one; a test changes a single point and compares the text from VerifyText with the
 * expected message. Verify reports one message, the first rule that fails, so a change must not
 * also break an earlier rule. Several cases therefore adjust a second member, such as the register
 * count, to reach the rule they are about.
 */
#include "protocol/control_feedback_plan.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "testing/control_fixtures.h"

namespace sc {
namespace {

using testing::MakeFeedbackPlan;

// An empty string means the plan passed. The provider text selects which mapping rules Verify
// applies, and must suit the fixture that built the plan.
std::string VerifyText(const ControlFeedbackPlan& plan, std::string_view provider = "deif_modbus") {
  auto st = plan.Verify(provider);
  return st ? std::string() : st.error().text();
}

// Returns a reference into the plan, so changes through it alter the plan itself. After a rename
// the old name is no longer found. An unknown name fails the test and falls back to the first
// field, which requires that the plan has at least one.
ControlFeedbackField& Named(ControlFeedbackPlan& plan, std::string_view name) {
  for (auto& f : plan.Fields)
    if (f.Name == name) return f;
  ADD_FAILURE() << "no field " << name;
  return plan.Fields.front();
}

// Clears the register mapping of each field and gives it a pointer made from its name, such as
// "/data/running". Encodings, scales and value maps stay as the Modbus plan has them, so both
// providers are tested with the same fields.
ControlFeedbackPlan SmartGenPlan() {
  ControlFeedbackPlan plan = MakeFeedbackPlan(1);
  plan.SampleTimePointer = "/data/sampled_at";
  plan.SampleTimeEncoding = "unix_milliseconds";
  for (auto& f : plan.Fields) {
    f.ModbusFunction = 0;
    f.Address = 0;
    f.Count = 0;
    f.CloudPointer = "/data/" + f.Name;
  }
  return plan;
}

TEST(ControlFeedbackPlanTest, ValidPlansPass) {
  EXPECT_EQ(VerifyText(MakeFeedbackPlan()), "");
  EXPECT_EQ(VerifyText(SmartGenPlan(), "smartgen"), "");
}

TEST(ControlFeedbackPlanTest, BoundOf128Fields) {
  // The fixture adds 21 fixed fields to the measurements asked for: 107 + 21 = 128 passes and 108
  // + 21 = 129 doesn't. If the fixed fields change in number, the 21 here must change with them.
  EXPECT_EQ(VerifyText(MakeFeedbackPlan(128 - 21)), "");
  EXPECT_EQ(VerifyText(MakeFeedbackPlan(129 - 21)), "feedback plan is empty or exceeds its bound");
  EXPECT_EQ(VerifyText(ControlFeedbackPlan{}), "feedback plan is empty or exceeds its bound");
}

TEST(ControlFeedbackPlanTest, RequiredIdentityAndStateFieldsAtTheEnd) {
  for (std::string_view required : kRequiredFeedbackFields) {
    ControlFeedbackPlan plan = MakeFeedbackPlan(2);
    // Removes one required field at a time. What remains is valid field by field, so only the
    // check for missing names can refuse it, and each name in the list is shown to be required by
    // itself.
    std::erase_if(plan.Fields, [&](const ControlFeedbackField& f) { return f.Name == required; });
    EXPECT_EQ(VerifyText(plan), "actual controller/module identity and operating-state feedback are required")
        << required;
  }
}

// One change per case to an otherwise valid plan; the first failing rule
// decides the message.
TEST(ControlFeedbackPlanTest, EachRuleInOrder) {
  using Change = std::function<void(ControlFeedbackPlan&)>;
  // The provider decides both which fixture the case starts from and which text Verify is given,
  // so a Cloud Plus case has to name it.
  struct Case {
    const char* name;
    Change change;
    std::string_view want;
    std::string_view provider = "deif_modbus";
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The rows also pin the order of the rules. "metrics." is 8 bytes, so with 93 letters the name
  // has 101 and is refused as unknown, before its measurement part is looked at; with 49 letters
  // it has 57, and the limit of 48 on that part decides. Credential words are matched in any case
  // and anywhere in the pointer's path.
  const Case cases[] = {
      // names
      {"duplicate", [](auto& p) { p.Fields.push_back(p.Fields[0]); }, "unknown or duplicate control feedback field"},
      {"unknown", [](auto& p) { Named(p, "running").Name = "engine_running"; },
       "unknown or duplicate control feedback field"},
      {"metric name over 100 bytes",
       [](auto& p) { Named(p, "metrics.measurement_000").Name = "metrics." + std::string(93, 'a'); },
       "unknown or duplicate control feedback field"},
      {"metrics. alone", [](auto& p) { Named(p, "metrics.measurement_000").Name = "metrics."; },
       "invalid native measurement field"},
      {"metric name of 49 characters",
       [](auto& p) { Named(p, "metrics.measurement_000").Name = "metrics." + std::string(49, 'a'); },
       "invalid native measurement field"},
      {"metric name with a dot", [](auto& p) { Named(p, "metrics.measurement_000").Name = "metrics.oil.p"; },
       "invalid native measurement field"},
      {"native unit of 21 bytes", [](auto& p) { Named(p, "metrics.measurement_000").NativeUnit = std::string(21, 'u'); },
       "invalid native measurement field"},
      // Modbus mapping
      {"write function", [](auto& p) { Named(p, "running").ModbusFunction = 6; },
       "unverified read-only Modbus feedback mapping"},
      {"count 0", [](auto& p) { Named(p, "running").Count = 0; }, "unverified read-only Modbus feedback mapping"},
      {"count 65", [](auto& p) { Named(p, "controller_id").Count = 65; },
       "unverified read-only Modbus feedback mapping"},
      {"past the address space",
       [](auto& p) {
         // Two registers from 65535 would need address 65536, which a 16-bit address can't
         // express. A count of 2 is also wrong for bool16, but the mapping rule comes first and
         // gives the message.
         auto& f = Named(p, "running");
         f.Address = 65535;
         f.Count = 2;
       },
       "unverified read-only Modbus feedback mapping"},
      {"cloud pointer on Modbus", [](auto& p) { Named(p, "running").CloudPointer = "/x"; },
       "unverified read-only Modbus feedback mapping"},
      // Cloud Plus
      {"no sample time pointer", [](auto& p) { p.SampleTimePointer.clear(); },
       "Cloud Plus feedback requires a documented actual sample timestamp", "smartgen"},
      {"sample time pointer without slash", [](auto& p) { p.SampleTimePointer = "data"; },
       "Cloud Plus feedback requires a documented actual sample timestamp", "smartgen"},
      {"sample time pointer of 301 bytes", [](auto& p) { p.SampleTimePointer = "/" + std::string(300, 'a'); },
       "Cloud Plus feedback requires a documented actual sample timestamp", "smartgen"},
      {"sample time encoding", [](auto& p) { p.SampleTimeEncoding = "unix_nanoseconds"; },
       "Cloud Plus feedback requires a documented actual sample timestamp", "smartgen"},
      {"register function on Cloud Plus", [](auto& p) { Named(p, "running").ModbusFunction = 3; },
       "invalid Cloud Plus feedback pointer", "smartgen"},
      {"pointer without slash", [](auto& p) { Named(p, "running").CloudPointer = "data/running"; },
       "invalid Cloud Plus feedback pointer", "smartgen"},
      {"pointer of 301 bytes", [](auto& p) { Named(p, "running").CloudPointer = "/" + std::string(300, 'r'); },
       "invalid Cloud Plus feedback pointer", "smartgen"},
      {"pointer to a token in any case", [](auto& p) { Named(p, "running").CloudPointer = "/data/Token/value"; },
       "credentials cannot be used as controller feedback", "smartgen"},
      {"pointer to a password", [](auto& p) { Named(p, "running").CloudPointer = "/PASSWORD"; },
       "credentials cannot be used as controller feedback", "smartgen"},
      {"pointer to a lock code", [](auto& p) { Named(p, "running").CloudPointer = "/a/lockcode/"; },
       "credentials cannot be used as controller feedback", "smartgen"},
      // encoding and scale
      {"unknown encoding", [](auto& p) { Named(p, "metrics.measurement_000").Encoding = "float64"; },
       "invalid feedback encoding or scale"},
      {"NaN scale", [nan](auto& p) { Named(p, "metrics.measurement_000").Scale = nan; },
       "invalid feedback encoding or scale"},
      {"infinite offset", [inf](auto& p) { Named(p, "metrics.measurement_000").Offset = -inf; },
       "invalid feedback encoding or scale"},
      {"float32 of one register", [](auto& p) { Named(p, "metrics.measurement_000").Count = 1; },
       "feedback width does not match its encoding"},
      {"bool16 of two registers", [](auto& p) { Named(p, "running").Count = 2; },
       "feedback width does not match its encoding"},
      {"float32 without word order", [](auto& p) { Named(p, "metrics.measurement_000").WordOrder.clear(); },
       "multiword feedback needs explicit native word order"},
      {"word order misspelt", [](auto& p) { Named(p, "metrics.measurement_000").WordOrder = "big_endian"; },
       "multiword feedback needs explicit native word order"},
      {"metric scale 0", [](auto& p) { Named(p, "metrics.measurement_000").Scale = 0; },
       "native numeric measurements need an explicit positive scale"},
      {"metric scale negative", [](auto& p) { Named(p, "metrics.measurement_000").Scale = -1; },
       "native numeric measurements need an explicit positive scale"},
      {"metric as text",
       [](auto& p) {
         // The field keeps its two registers. Text needs no word order, so the multiword rule lets
         // it pass and the rule that measurements are numeric decides.
         auto& f = Named(p, "metrics.measurement_000");
         f.Encoding = "ascii";
         f.WordOrder.clear();
       },
       "native numeric measurements need an explicit positive scale"},
      // groups
      {"safety boolean as uint16",
       [](auto& p) {
         // A uint16 fills one register just as bool16 does, so the width still fits and the
         // encoding itself is what gets refused, even with both values mapped.
         auto& f = Named(p, "running");
         f.Encoding = "uint16";
       },
       "safety booleans require explicit true and false mappings"},
      {"safety boolean with one value", [](auto& p) { Named(p, "running").Values = {{"1", "true"}}; },
       "safety booleans require explicit true and false mappings"},
      {"safety boolean with 65 values",
       [](auto& p) {
         // The field already maps 0 and 1. The loop adds 2 to 64, which is 63 more, for 65 in
         // total. Both true and false are still present, so only the number of entries is wrong.
         auto& f = Named(p, "running");
         for (int i = 2; i < 65; ++i) f.Values[std::to_string(i)] = "false";
       },
       "safety booleans require explicit true and false mappings"},
      {"safety boolean mapped to on", [](auto& p) { Named(p, "running").Values = {{"0", "false"}, {"1", "on"}}; },
       "ambiguous safety boolean"},
      {"safety boolean always true", [](auto& p) { Named(p, "running").Values = {{"0", "true"}, {"1", "true"}}; },
       "safety boolean mapping is incomplete"},
      {"identity as uint16",
       [](auto& p) {
         // The count is set to 1 to fit uint16. Otherwise the width rule would answer before the
         // rule that an identity must be text or an enumeration.
         auto& f = Named(p, "controller_id");
         f.Encoding = "uint16";
         f.Count = 1;
       },
       "identity and stage fields require actual reported strings or enumerations"},
      {"counter as int16", [](auto& p) { Named(p, "pending_operations").Encoding = "int16"; },
       "operation counters must be reported unsigned integers"},
      {"257 values",
       [](auto& p) {
         // Keys 0 to 256 make 257 entries, one more than the largest map that EdgesThatPass
         // accepts. Keys the field already had are overwritten, not added.
         auto& f = Named(p, "mode");
         for (int i = 0; i < 257; ++i) f.Values[std::to_string(i)] = "m";
       },
       "feedback enumeration is too large"},
      {"33 invalid values",
       [](auto& p) { Named(p, "metrics.measurement_000").InvalidValues.assign(33, 0xFFFF); },
       "feedback enumeration is too large"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh plan, so no change carries over to the next one.
    ControlFeedbackPlan plan = c.provider == "smartgen" ? SmartGenPlan() : MakeFeedbackPlan(1);
    c.change(plan);
    EXPECT_EQ(VerifyText(plan, c.provider), c.want) << c.name;
  }
}

TEST(ControlFeedbackPlanTest, EdgesThatPass) {
  struct Case {
    const char* name;
    std::function<void(ControlFeedbackPlan&)> change;
    std::string_view provider = "deif_modbus";
  };
  // These are the accepted sides of the limits refused above, so a limit that moves by one fails
  // in one table or the other. The last register, 65535, is fine with a count of 1. "/data/tokens"
  // passes although "/data/Token/value" does not, because a credential word must be a whole path
  // segment and not just part of one.
  const Case cases[] = {
      {"oil pressure in bar scaled 0.1",
       [](auto& p) {
         // The reference is taken once and kept, because after the rename a second lookup by the
         // old name would fail.
         auto& f = Named(p, "metrics.measurement_000");
         f.Name = "metrics.oil_pressure";
         f.NativeUnit = "bar";
         f.Scale = 0.1;
       }},
      {"metric name of 48 characters",
       [](auto& p) { Named(p, "metrics.measurement_000").Name = "metrics." + std::string(48, 'a'); }},
      {"native unit of 20 bytes",
       [](auto& p) { Named(p, "metrics.measurement_000").NativeUnit = std::string(20, 'u'); }},
      {"last register of the address space", [](auto& p) { Named(p, "running").Address = 65535; }},
      {"ascii of 64 registers", [](auto& p) { Named(p, "controller_id").Count = 64; }},
      {"low word first", [](auto& p) { Named(p, "metrics.measurement_000").WordOrder = "low_first"; }},
      {"safety boolean with a third raw value",
       [](auto& p) { Named(p, "running").Values = {{"0", "false"}, {"1", "true"}, {"2", "true"}}; }},
      {"256 values",
       [](auto& p) {
         // Keys 0 to 255 make exactly 256 entries, the most that pass.
         auto& f = Named(p, "mode");
         for (int i = 0; i < 256; ++i) f.Values[std::to_string(i)] = "m";
       }},
      {"32 invalid values", [](auto& p) { Named(p, "metrics.measurement_000").InvalidValues.assign(32, 0xFFFF); }},
      {"counter of 32 bits",
       [](auto& p) {
         // The three changes belong together: uint32 takes two registers, and a number spread over
         // two registers needs a word order.
         auto& f = Named(p, "alarm_ack_counter");
         f.Encoding = "uint32";
         f.Count = 2;
         f.WordOrder = "high_first";
       }},
      {"identity as enumeration",
       [](auto& p) {
         // One mapped value is enough for an identity, whereas a safety boolean must map both true
         // and false.
         auto& f = Named(p, "communication_module");
         f.Encoding = "enum16";
         f.Count = 1;
         f.Values = {{"1", "gateway"}};
       }},
      {"pointer to tokens", [](auto& p) { Named(p, "running").CloudPointer = "/data/tokens"; }, "smartgen"},
      {"sample time in seconds", [](auto& p) { p.SampleTimeEncoding = "unix_seconds"; }, "smartgen"},
      {"Cloud Plus fields keep no register width",
       [](auto& p) { Named(p, "metrics.measurement_000").Count = 0; }, "smartgen"},
  };
  for (const auto& c : cases) {
    ControlFeedbackPlan plan = c.provider == "smartgen" ? SmartGenPlan() : MakeFeedbackPlan(1);
    c.change(plan);
    EXPECT_EQ(VerifyText(plan, c.provider), "") << c.name;
  }
}

TEST(ControlFeedbackPlanTest, ProviderRulesApplyOnlyToTheirProvider) {
  // Register mappings are not examined for another provider text, nor
  // Cloud Plus pointers, nor register widths.
  ControlFeedbackPlan plan = MakeFeedbackPlan(1);
  // Under "deif_modbus" either change would be refused, the first as an unverified mapping and the
  // second as a width that doesn't fit float32. Under an unknown provider both pass, so Verify
  // doesn't check the provider's name itself.
  Named(plan, "running").ModbusFunction = 0;
  Named(plan, "metrics.measurement_000").Count = 1;
  EXPECT_EQ(VerifyText(plan, "other"), "");
  // The reverse mix fails: without a read function and with a cloud pointer, the fields are no
  // valid register mapping.
  EXPECT_EQ(VerifyText(SmartGenPlan(), "deif_modbus"), "unverified read-only Modbus feedback mapping");
}

TEST(ControlFeedbackPlanTest, EncodingOmitsEmptyMembers) {
  ControlFeedbackPlan plan;
  // The field's address is 0 and is left out like an empty text, so a field written without an
  // address stands for register 0. The plan's unset sample time members are left out in the same
  // way.
  ControlFeedbackField f = testing::BoolField("running", 0);
  plan.Fields.push_back(f);
  EXPECT_EQ(json::Encode(plan),
            R"({"fields":[{"name":"running","modbus_function":3,"count":1,"encoding":"bool16",)"
            R"("values":{"0":"false","1":"true"}}]})");
}

}  // namespace
}  // namespace sc
