// Agent records of the control bridge: the request that names the command
// identity (`AgentRequest`), the command configuration with its equipment
// binding and signed control profile (`AgentConfiguration`, `Binding`), and
// a feedback publication (`FeedbackPublication`, `FeedbackBinding`).
//
// Every member is always written. UUIDs travel in canonical lower-case
// text; an absent UUID decodes as the nil UUID.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/uuid.h"
#include "protocol/control_feedback.h"
#include "protocol/control_profiles.h"
#include "protocol/telemetry.h"

namespace sc::bridge {

struct AgentRequest {
  int64_t Version = 0;  // always 1 when sent
  UUID SourceID;
  UUID InstallationID;
  friend bool operator==(const AgentRequest&, const AgentRequest&) = default;
};

// The equipment binding, provisioned independently of the telemetry
// configuration.
struct Binding {
  std::string SourceDeviceID;
  std::string SourceConfigurationFingerprint;  // 64 hexadecimal digits
  std::string ModuleIdentity;
  UUID SourceID;
  UUID SiteID;
  UUID PlantID;
  UUID InstallationID;
  std::string Provider;  // "smartgen" or "deif_modbus"
  std::string ControllerID;
  std::string Firmware;
  std::string ProfileID;
  std::string ProfileChecksum;           // 64 hexadecimal digits
  std::string ConfigurationFingerprint;  // 64 hexadecimal digits
  int64_t CommissioningRevision = 0;
  int64_t CredentialRevision = 0;
  std::vector<std::string> AllowedOperations;  // at most 64
  bool Enabled = false;

  // Nothing when the binding is complete, else "source and module
  // identities are required" or "incomplete independently provisioned
  // control binding". `Enabled` is not examined.
  sc::Status Validate() const;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct AgentConfiguration {
  int64_t Version = 0;
  Time ServerTime;
  bridge::Binding Binding;
  SignedControlProfile Profile;
  sc::Settings Settings;  // the Modbus endpoint of the bound controller
  friend bool operator==(const AgentConfiguration&, const AgentConfiguration&) = default;
};

struct FeedbackBinding {
  UUID SourceID;
  UUID InstallationID;
  std::string ProfileChecksum;
  int64_t CommissioningRevision = 0;
  int64_t WriteIdentityRevision = 0;
  friend bool operator==(const FeedbackBinding&, const FeedbackBinding&) = default;
};

struct FeedbackPublication {
  FeedbackBinding Binding;
  UUID BootID;
  int64_t Sequence = 0;
  Time AcquiredAt;
  ControlFeedback Feedback;
  friend bool operator==(const FeedbackPublication&, const FeedbackPublication&) = default;
};

}  // namespace sc::bridge

namespace sc::json {

template <>
struct Fields<bridge::AgentRequest> {
  using R = bridge::AgentRequest;
  static constexpr auto list = std::make_tuple(Field("version", &R::Version), Field("source_id", &R::SourceID),
                                               Field("installation_id", &R::InstallationID));
};

template <>
struct Fields<bridge::Binding> {
  using B = bridge::Binding;
  static constexpr auto list = std::make_tuple(
      Field("source_device_id", &B::SourceDeviceID),
      Field("source_configuration_fingerprint", &B::SourceConfigurationFingerprint),
      Field("communication_module_identity", &B::ModuleIdentity), Field("source_id", &B::SourceID),
      Field("site_id", &B::SiteID), Field("plant_id", &B::PlantID), Field("installation_id", &B::InstallationID),
      Field("provider", &B::Provider), Field("controller_id", &B::ControllerID), Field("firmware", &B::Firmware),
      Field("profile_id", &B::ProfileID), Field("profile_checksum", &B::ProfileChecksum),
      Field("configuration_fingerprint", &B::ConfigurationFingerprint),
      Field("commissioning_revision", &B::CommissioningRevision),
      Field("credential_revision", &B::CredentialRevision), Field("allowed_operations", &B::AllowedOperations),
      Field("enabled", &B::Enabled));
};

template <>
struct Fields<bridge::AgentConfiguration> {
  using C = bridge::AgentConfiguration;
  static constexpr auto list =
      std::make_tuple(Field("version", &C::Version), Field("server_time", &C::ServerTime),
                      Field("binding", &C::Binding), Field("profile", &C::Profile), Field("settings", &C::Settings));
};

template <>
struct Fields<bridge::FeedbackBinding> {
  using B = bridge::FeedbackBinding;
  static constexpr auto list = std::make_tuple(
      Field("source_id", &B::SourceID), Field("installation_id", &B::InstallationID),
      Field("profile_checksum", &B::ProfileChecksum), Field("commissioning_revision", &B::CommissioningRevision),
      Field("write_identity_revision", &B::WriteIdentityRevision));
};

template <>
struct Fields<bridge::FeedbackPublication> {
  using P = bridge::FeedbackPublication;
  static constexpr auto list =
      std::make_tuple(Field("binding", &P::Binding), Field("boot_id", &P::BootID), Field("sequence", &P::Sequence),
                      Field("acquired_at", &P::AcquiredAt), Field("feedback", &P::Feedback));
};

}  // namespace sc::json
