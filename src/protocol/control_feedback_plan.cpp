/*
 * Decides whether a plan's field mappings are complete, unambiguous and fit for one provider.
 * ControlFeedbackPlan::Verify starts with the rules for the plan as a whole, passes its fields one
 * by one to VerifyField, and ends with the required names. The group that FeedbackFieldGroupOf
 * finds for a name decides which encodings and value tables that field may have. The first broken
 * rule ends the check with its message, and no state is kept between calls.
 */
#include "protocol/control_feedback_plan.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "protocol/patterns.h"

namespace sc {

namespace {

constexpr size_t kMaxPlanFields = 128;
constexpr size_t kMaxFieldNameBytes = 100;
constexpr size_t kMaxNativeUnitBytes = 20;
constexpr size_t kMaxPointerBytes = 300;
constexpr size_t kMaxValues = 256;
constexpr size_t kMaxInvalidValues = 32;

// Together with kCounters and kIdentityFields this forms the closed vocabulary: a name in none of
// them and without the metrics prefix is refused by Verify. Moving a name to another list changes
// which encodings VerifyField accepts for it.
constexpr std::string_view kSafetyBooleans[] = {
    "remote_available",      "interlocks_clear",   "running",           "generator_breaker_closed",
    "mains_breaker_closed",  "synchronism_permitted", "transfer_permitted", "normal_stop_permitted",
    "transfer_complete",     "fault_reset_permitted", "startup_fault",    "controller_sequence_idle",
};
constexpr std::string_view kCounters[] = {"fault_reset_counter", "alarm_ack_counter", "pending_operations"};
constexpr std::string_view kIdentityFields[] = {
    "controller_id", "firmware", "model", "communication_module", "communication_module_identity",
    "mode",          "startup_stage", "command_id",
};
// Path pieces of a Cloud Plus response that hold credentials.
constexpr std::string_view kCredentialPieces[] = {"token",       "utoken", "password", "lockcode",
                                                  "controlcode", "secret", "username"};

template <size_t N>
bool In(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

bool Is32Bit(std::string_view e) { return e == "uint32" || e == "int32" || e == "float32"; }
bool Is16Bit(std::string_view e) { return e == "uint16" || e == "int16" || e == "enum16" || e == "bool16"; }
bool IsNumeric(std::string_view e) {
  return e == "uint16" || e == "int16" || e == "uint32" || e == "int32" || e == "float32";
}
bool IsEncoding(std::string_view e) { return Is32Bit(e) || Is16Bit(e) || e == "ascii"; }

bool ValidPointer(std::string_view p) { return !p.empty() && p.front() == '/' && p.size() <= kMaxPointerBytes; }

// Splits the pointer at its slashes and compares whole pieces, after lowering A to Z.
// "/data/Token" gives "", "data" and "token", so it matches; "/data/tokens" does not. When no
// slash is left, substr takes the rest of the text, so the last piece is still tested before the
// loop ends.
bool NamesCredential(std::string_view pointer) {
  std::string lower(pointer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest = lower;
  while (true) {
    const size_t slash = rest.find('/');
    if (In(kCredentialPieces, rest.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// Expects a name that Verify has already found in the vocabulary. Provider rules run before the
// group rules, so a Modbus field with both a wrong function and a wrong encoding reports the
// mapping message.
sc::Status VerifyField(const ControlFeedbackField& f, std::string_view provider) {
  const FeedbackFieldGroup group = FeedbackFieldGroupOf(f.Name);
  const bool deif = provider == kProviderDEIFModbus;
  const bool smartgen = provider == kProviderSmartGen;

  if (group == FeedbackFieldGroup::kMetric &&
      (!MatchesNamePattern(std::string_view(f.Name).substr(kMetricFieldPrefix.size())) ||
       f.NativeUnit.size() > kMaxNativeUnitBytes))
    return Fail("invalid native measurement field");

  // The sum is taken in 32 bits so that it cannot wrap: address 65535 with count 1 gives 65536 and
  // passes, with count 2 it gives 65537 and is refused.
  if (deif && ((f.ModbusFunction != 3 && f.ModbusFunction != 4) || f.Count < 1 || f.Count > 64 ||
               static_cast<uint32_t>(f.Address) + f.Count > 65536 || !f.CloudPointer.empty()))
    return Fail("unverified read-only Modbus feedback mapping");

  if (smartgen) {
    if (f.ModbusFunction != 0 || !ValidPointer(f.CloudPointer)) return Fail("invalid Cloud Plus feedback pointer");
    if (NamesCredential(f.CloudPointer)) return Fail("credentials cannot be used as controller feedback");
  }

  if (!IsEncoding(f.Encoding) || !std::isfinite(f.Scale) || !std::isfinite(f.Offset))
    return Fail("invalid feedback encoding or scale");

  if (deif) {
    // A Modbus register holds 16 bits, so a 32-bit encoding needs exactly two and a 16-bit one
    // exactly one. An ascii field may take any count from 1 to 64.
    if ((Is32Bit(f.Encoding) && f.Count != 2) || (Is16Bit(f.Encoding) && f.Count != 1))
      return Fail("feedback width does not match its encoding");
    if (Is32Bit(f.Encoding) && f.WordOrder != "high_first" && f.WordOrder != "low_first")
      return Fail("multiword feedback needs explicit native word order");
  }

  switch (group) {
    case FeedbackFieldGroup::kMetric:
      // A scale left at its default of 0 is refused here, so a measurement has to state its scale
      // even when that is 1.
      if (!(f.Scale > 0) || !IsNumeric(f.Encoding))
        return Fail("native numeric measurements need an explicit positive scale");
      break;
    case FeedbackFieldGroup::kSafetyBoolean: {
      if (f.Encoding != "bool16" || f.Values.size() < 2 || f.Values.size() > 64)
        return Fail("safety booleans require explicit true and false mappings");
      bool sawTrue = false, sawFalse = false;
      // Both texts must occur and no other may: 0 as "false" with 1 as "true" passes, while 0 and
      // 2 both as "false" is refused as incomplete.
      for (const auto& [raw, text] : f.Values) {
        if (text == "true")
          sawTrue = true;
        else if (text == "false")
          sawFalse = true;
        else
          return Fail("ambiguous safety boolean");
      }
      if (!sawTrue || !sawFalse) return Fail("safety boolean mapping is incomplete");
      break;
    }
    case FeedbackFieldGroup::kIdentity:
      if (f.Encoding != "ascii" && f.Encoding != "enum16")
        return Fail("identity and stage fields require actual reported strings or enumerations");
      break;
    case FeedbackFieldGroup::kCounter:
      if (f.Encoding != "uint16" && f.Encoding != "uint32")
        return Fail("operation counters must be reported unsigned integers");
      break;
    case FeedbackFieldGroup::kUnknown:
      break;  // refused before
  }

  if (f.Values.size() > kMaxValues || f.InvalidValues.size() > kMaxInvalidValues)
    return Fail("feedback enumeration is too large");
  return Ok();
}

}  // namespace

FeedbackFieldGroup FeedbackFieldGroupOf(std::string_view name) {
  // The prefix wins over the lists, so "metrics.mode" is a measurement and not the identity field
  // "mode".
  if (name.starts_with(kMetricFieldPrefix)) return FeedbackFieldGroup::kMetric;
  if (In(kSafetyBooleans, name)) return FeedbackFieldGroup::kSafetyBoolean;
  if (In(kCounters, name)) return FeedbackFieldGroup::kCounter;
  if (In(kIdentityFields, name)) return FeedbackFieldGroup::kIdentity;
  return FeedbackFieldGroup::kUnknown;
}

sc::Status ControlFeedbackPlan::Verify(std::string_view provider) const {
  if (provider == kProviderSmartGen &&
      (!ValidPointer(SampleTimePointer) || (SampleTimeEncoding != "rfc3339" && SampleTimeEncoding != "unix_seconds" &&
                                            SampleTimeEncoding != "unix_milliseconds")))
    return Fail("Cloud Plus feedback requires a documented actual sample timestamp");

  if (Fields.empty() || Fields.size() > kMaxPlanFields) return Fail("feedback plan is empty or exceeds its bound");

  std::set<std::string_view> seen;
  for (const ControlFeedbackField& f : Fields) {
    // The insert comes last in the condition, so a name enters the set after its length and group
    // have passed. A false second means the name was there already.
    if (f.Name.size() > kMaxFieldNameBytes || FeedbackFieldGroupOf(f.Name) == FeedbackFieldGroup::kUnknown ||
        !seen.insert(f.Name).second)
      return Fail("unknown or duplicate control feedback field");
    SC_TRY(VerifyField(f, provider));
  }

  for (std::string_view required : kRequiredFeedbackFields)
    if (!seen.contains(required))
      return Fail("actual controller/module identity and operating-state feedback are required");
  return Ok();
}

}  // namespace sc
