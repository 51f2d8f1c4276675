// `ControlFeedback`: one independent reading of a controller's identity,
// mode, permissions, breaker positions and counters, as published to the
// control bridge and checked before a command is written.
//
// Optional members tell "not reported" from a reported false or 0: an
// absent optional is left out, a present one is written even when it holds
// false or 0 ("pending_operations":0 is the reading that allows a command;
// no member means the controller did not report it). The plain booleans
// and counters without an omission mark are always written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "base/uuid.h"

namespace sc {

struct ControlFeedback {
  std::map<std::string, std::string> MetricUnits;  // measurement name to native unit
  std::vector<std::string> ReportedFields;         // plan fields that produced a value, in plan order
  double AcquisitionDurationSeconds = 0;
  double ObservedIntervalSeconds = 0;
  std::optional<int64_t> PendingOperations;
  std::optional<bool> ControllerSequenceIdle;
  std::string Model;
  std::string Module;
  std::string ModuleIdentity;
  std::map<std::string, std::optional<double>> Metrics;  // null: reported invalid
  std::vector<std::string> Alarms;
  std::optional<bool> GeneratorBreaker;
  std::optional<bool> MainsBreaker;
  std::optional<bool> SynchronismPermitted;
  std::optional<bool> TransferPermitted;
  std::optional<bool> NormalStopPermitted;
  std::optional<bool> TransferComplete;
  std::string ControllerID;
  std::string Firmware;
  int64_t Sequence = 0;
  Time At;
  bool ClockSynchronized = false;
  bool RemoteAvailable = false;
  bool InterlocksClear = false;
  std::optional<bool> Running;
  std::string Mode;
  bool FaultResetPermitted = false;
  int64_t FaultResetCounter = 0;
  int64_t AlarmAckCounter = 0;
  bool StartupFault = false;
  std::string StartupStage;
  UUID CommandID;  // written always; the nil UUID when unset

  friend bool operator==(const ControlFeedback&, const ControlFeedback&) = default;
};

}  // namespace sc

namespace sc::json {

template <>
struct Fields<ControlFeedback> {
  static constexpr auto list = std::make_tuple(
      Field("metric_units", &ControlFeedback::MetricUnits, kOmitEmpty),
      Field("reported_fields", &ControlFeedback::ReportedFields, kOmitEmpty),
      Field("acquisition_duration_seconds", &ControlFeedback::AcquisitionDurationSeconds, kOmitEmpty),
      Field("observed_interval_seconds", &ControlFeedback::ObservedIntervalSeconds, kOmitEmpty),
      Field("pending_operations", &ControlFeedback::PendingOperations, kOmitEmpty),
      Field("controller_sequence_idle", &ControlFeedback::ControllerSequenceIdle, kOmitEmpty),
      Field("model", &ControlFeedback::Model, kOmitEmpty),
      Field("communication_module", &ControlFeedback::Module, kOmitEmpty),
      Field("communication_module_identity", &ControlFeedback::ModuleIdentity, kOmitEmpty),
      Field("metrics", &ControlFeedback::Metrics, kOmitEmpty), Field("alarms", &ControlFeedback::Alarms, kOmitEmpty),
      Field("generator_breaker_closed", &ControlFeedback::GeneratorBreaker, kOmitEmpty),
      Field("mains_breaker_closed", &ControlFeedback::MainsBreaker, kOmitEmpty),
      Field("synchronism_permitted", &ControlFeedback::SynchronismPermitted, kOmitEmpty),
      Field("transfer_permitted", &ControlFeedback::TransferPermitted, kOmitEmpty),
      Field("normal_stop_permitted", &ControlFeedback::NormalStopPermitted, kOmitEmpty),
      Field("transfer_complete", &ControlFeedback::TransferComplete, kOmitEmpty),
      Field("controller_id", &ControlFeedback::ControllerID, kOmitEmpty),
      Field("firmware", &ControlFeedback::Firmware, kOmitEmpty), Field("sequence", &ControlFeedback::Sequence),
      Field("at", &ControlFeedback::At), Field("clock_synchronized", &ControlFeedback::ClockSynchronized),
      Field("remote_available", &ControlFeedback::RemoteAvailable),
      Field("interlocks_clear", &ControlFeedback::InterlocksClear),
      Field("running", &ControlFeedback::Running, kOmitEmpty), Field("mode", &ControlFeedback::Mode, kOmitEmpty),
      Field("fault_reset_permitted", &ControlFeedback::FaultResetPermitted),
      Field("fault_reset_counter", &ControlFeedback::FaultResetCounter),
      Field("alarm_ack_counter", &ControlFeedback::AlarmAckCounter),
      Field("startup_fault", &ControlFeedback::StartupFault),
      Field("startup_stage", &ControlFeedback::StartupStage, kOmitEmpty),
      Field("command_id", &ControlFeedback::CommandID));
};

}  // namespace sc::json
