// The control feedback plan: the part of a signed control profile that
// says, field by field, where each independent feedback value is read from
// and how its raw form is decoded, with the closed vocabulary of feedback
// field names and the rules a plan must satisfy before any of it is read.
//
// Pure values and checks; reading according to a plan happens elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace sc {

// Providers of a control profile.
inline constexpr std::string_view kProviderDEIFModbus = "deif_modbus";
inline constexpr std::string_view kProviderSmartGen = "smartgen";

// Prefix of native measurement fields ("metrics.oil_pressure").
inline constexpr std::string_view kMetricFieldPrefix = "metrics.";

enum class FeedbackFieldGroup {
  kUnknown,
  kSafetyBoolean,  // "bool16" only
  kCounter,        // "uint16" or "uint32"
  kIdentity,       // identity and stage: "ascii" or "enum16"
  kMetric,         // "metrics." + a name; numeric with a positive scale
};

// The group of a field name, by its vocabulary entry or "metrics." prefix
// (the rest of a metric name is not checked here).
FeedbackFieldGroup FeedbackFieldGroupOf(std::string_view name);

// The identity fields and operating-state fields every plan must map, in
// the order they are checked.
inline constexpr std::array<std::string_view, 11> kRequiredFeedbackFields = {
    "controller_id",   "firmware",          "model",          "communication_module",
    "communication_module_identity", "remote_available", "interlocks_clear", "mode",
    "running",         "pending_operations", "controller_sequence_idle",
};

struct ControlFeedbackField {
  std::string WordOrder;  // "high_first" or "low_first" for two-register values
  std::string Name;
  std::string NativeUnit;
  uint8_t ModbusFunction = 0;  // 3 or 4
  uint16_t Address = 0;
  uint16_t Count = 0;
  std::string Encoding;
  uint16_t Mask = 0;  // 0 keeps all bits
  double Scale = 0;
  double Offset = 0;
  std::map<std::string, std::string> Values;  // decimal raw value to text
  std::vector<uint64_t> InvalidValues;
  std::string CloudPointer;

  friend bool operator==(const ControlFeedbackField&, const ControlFeedbackField&) = default;
};

struct ControlFeedbackPlan {
  std::vector<ControlFeedbackField> Fields;  // 1 to 128
  std::string SampleTimePointer;
  std::string SampleTimeEncoding;

  // Nothing when the plan may be used with profiles of `provider`, else the
  // message of the first rule that fails. Provider-specific rules apply only
  // to "deif_modbus" and "smartgen".
  sc::Status Verify(std::string_view provider) const;

  friend bool operator==(const ControlFeedbackPlan&, const ControlFeedbackPlan&) = default;
};

}  // namespace sc

namespace sc::json {

template <>
struct Fields<ControlFeedbackField> {
  static constexpr auto list = std::make_tuple(
      Field("word_order", &ControlFeedbackField::WordOrder, kOmitEmpty), Field("name", &ControlFeedbackField::Name),
      Field("native_unit", &ControlFeedbackField::NativeUnit, kOmitEmpty),
      Field("modbus_function", &ControlFeedbackField::ModbusFunction, kOmitEmpty),
      Field("address", &ControlFeedbackField::Address, kOmitEmpty),
      Field("count", &ControlFeedbackField::Count, kOmitEmpty), Field("encoding", &ControlFeedbackField::Encoding),
      Field("mask", &ControlFeedbackField::Mask, kOmitEmpty), Field("scale", &ControlFeedbackField::Scale, kOmitEmpty),
      Field("offset", &ControlFeedbackField::Offset, kOmitEmpty),
      Field("values", &ControlFeedbackField::Values, kOmitEmpty),
      Field("invalid_values", &ControlFeedbackField::InvalidValues, kOmitEmpty),
      Field("cloud_pointer", &ControlFeedbackField::CloudPointer, kOmitEmpty));
};

template <>
struct Fields<ControlFeedbackPlan> {
  static constexpr auto list = std::make_tuple(
      Field("fields", &ControlFeedbackPlan::Fields),
      Field("sample_time_pointer", &ControlFeedbackPlan::SampleTimePointer, kOmitEmpty),
      Field("sample_time_encoding", &ControlFeedbackPlan::SampleTimeEncoding, kOmitEmpty));
};

}  // namespace sc::json
