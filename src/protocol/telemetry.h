// Telemetry records exchanged with the central server and kept in the
// local store: the site configuration (`Configuration` with its
// `Assignment` list and each assignment's `Settings`), the acquisition
// record (`Observation` with `GeneratorData`), and the polling measurements
// (`AcquisitionTiming`, `CollectionPerformance`).
//
// These are plain values; their JSON form is fixed by the field tables at
// the end of this header and is part of the wire and storage formats.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace sc {

// How to reach and interpret one controller. Accepts any values; the checks
// live with the code that uses them.
struct Settings {
  std::string SiteCollectorID;
  std::string GatewayID;
  std::string Channel;
  std::string Host;
  int Port = 0;
  std::string Transport;  // "modbus_tcp" or "rtu_over_tcp"
  int UnitID = 0;
  std::string Profile;
  std::string Firmware;
  std::string Variant;           // "GEN" or "GEN-H"
  std::string EngineeringUnits;  // "metric" or "imperial"
  bool Commissioned = false;
  std::string DeviceID;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// One controller that this collector must read.
struct Assignment {
  std::string CollectorID;
  std::string Name;
  int64_t ConfigRevision = 0;
  int PollIntervalSeconds = 0;
  bool Archived = false;
  sc::Settings Settings;

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// The site configuration as the server last sent it.
struct Configuration {
  int64_t SiteRevision = 0;
  std::optional<int> PollIntervalSeconds;
  std::vector<std::string> Capabilities;
  bool FastPollingAvailable = false;
  int ProtocolVersion = 0;
  std::string SiteCollectorID;
  Time ServerTime;
  std::vector<Assignment> Assignments;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// The controller's data inside an observation.
struct GeneratorData {
  std::string DeviceID;
  std::string DeviceName;
  std::string ProfileID;
  std::optional<uint16_t> ReportedApplicationVersion;
  bool Online = false;
  bool Running = false;
  std::string Status = "unknown";
  int AlarmCount = 0;
  std::vector<std::string> Alarms;
  std::optional<bool> AlarmStateComplete;
  std::vector<uint16_t> RawAlarmIDs;
  std::vector<std::string> AlarmFlags;
  std::map<std::string, std::optional<double>> Metrics;

  friend bool operator==(const GeneratorData&, const GeneratorData&) = default;
};

// The result of one acquisition from one controller, successful or not.
struct Observation {
  std::string ID;
  std::string CollectorID;
  int64_t ConfigRevision = 0;
  int64_t AcquisitionSequence = 0;
  std::optional<Time> AcquisitionStartedAt;
  Time AcquiredAt;
  std::optional<Time> ObservedAt;
  bool ClockSynchronized = false;
  bool Complete = false;
  std::string ErrorCode;
  GeneratorData Data;

  friend bool operator==(const Observation&, const Observation&) = default;
};

// One entry of an assignment's polling history, newest first.
struct AcquisitionTiming {
  std::optional<Time> StartedAt;
  Time AcquiredAt;
  bool Complete = false;
  bool ClockSynchronized = false;

  friend bool operator==(const AcquisitionTiming&, const AcquisitionTiming&) = default;
};

// How well one assignment is being polled.
struct CollectionPerformance {
  int RequestedIntervalSeconds = 0;
  std::optional<double> AcquisitionDurationMS;
  std::optional<double> SuccessfulIntervalMS;
  int SuccessfulSamples = 0;
  std::optional<uint64_t> MissedDeadlines;
  bool SlowerThanRequested = false;

  friend bool operator==(const CollectionPerformance&, const CollectionPerformance&) = default;
};

// Measures an assignment's polling from its history (newest first).
// `MissedDeadlines` is left absent; the scheduler fills it in.
CollectionPerformance MeasureCollection(int requestedIntervalSeconds,
                                        const std::vector<AcquisitionTiming>& timings);

}  // namespace sc

namespace sc::json {

template <>
struct Fields<Settings> {
  static constexpr auto list = std::make_tuple(
      Field("site_collector_id", &Settings::SiteCollectorID), Field("gateway_id", &Settings::GatewayID),
      Field("channel", &Settings::Channel), Field("host", &Settings::Host), Field("port", &Settings::Port),
      Field("transport", &Settings::Transport), Field("unit_id", &Settings::UnitID),
      Field("profile", &Settings::Profile), Field("firmware", &Settings::Firmware),
      Field("variant", &Settings::Variant), Field("engineering_units", &Settings::EngineeringUnits),
      Field("commissioned", &Settings::Commissioned), Field("device_id", &Settings::DeviceID));
};

template <>
struct Fields<Assignment> {
  static constexpr auto list = std::make_tuple(
      Field("collector_id", &Assignment::CollectorID), Field("name", &Assignment::Name),
      Field("config_revision", &Assignment::ConfigRevision),
      Field("poll_interval_seconds", &Assignment::PollIntervalSeconds), Field("archived", &Assignment::Archived),
      Field("settings", &Assignment::Settings));
};

template <>
struct Fields<Configuration> {
  static constexpr auto list = std::make_tuple(
      Field("site_revision", &Configuration::SiteRevision, kOmitEmpty),
      Field("poll_interval_seconds", &Configuration::PollIntervalSeconds, kOmitEmpty),
      Field("capabilities", &Configuration::Capabilities, kOmitEmpty),
      Field("fast_polling_available", &Configuration::FastPollingAvailable, kOmitEmpty),
      Field("protocol_version", &Configuration::ProtocolVersion),
      Field("site_collector_id", &Configuration::SiteCollectorID),
      Field("server_time", &Configuration::ServerTime), Field("assignments", &Configuration::Assignments));
};

template <>
struct Fields<GeneratorData> {
  static constexpr auto list = std::make_tuple(
      Field("device_id", &GeneratorData::DeviceID), Field("device_name", &GeneratorData::DeviceName),
      Field("profile_id", &GeneratorData::ProfileID, kOmitEmpty),
      Field("reported_application_version", &GeneratorData::ReportedApplicationVersion, kOmitEmpty),
      Field("online", &GeneratorData::Online), Field("running", &GeneratorData::Running),
      Field("status", &GeneratorData::Status), Field("alarm_count", &GeneratorData::AlarmCount),
      Field("alarms", &GeneratorData::Alarms),
      Field("alarm_state_complete", &GeneratorData::AlarmStateComplete, kOmitEmpty),
      Field("raw_alarm_ids", &GeneratorData::RawAlarmIDs, kOmitEmpty),
      Field("alarm_flags", &GeneratorData::AlarmFlags, kOmitEmpty), Field("metrics", &GeneratorData::Metrics));
};

template <>
struct Fields<Observation> {
  static constexpr auto list = std::make_tuple(
      Field("id", &Observation::ID), Field("collector_id", &Observation::CollectorID),
      Field("config_revision", &Observation::ConfigRevision),
      Field("acquisition_sequence", &Observation::AcquisitionSequence),
      Field("acquisition_started_at", &Observation::AcquisitionStartedAt, kOmitEmpty),
      Field("acquired_at", &Observation::AcquiredAt),
      Field("observed_at", &Observation::ObservedAt, kOmitEmpty),
      Field("clock_synchronized", &Observation::ClockSynchronized), Field("complete", &Observation::Complete),
      Field("error_code", &Observation::ErrorCode, kOmitEmpty), Field("data", &Observation::Data));
};

template <>
struct Fields<AcquisitionTiming> {
  static constexpr auto list = std::make_tuple(
      Field("started_at", &AcquisitionTiming::StartedAt), Field("acquired_at", &AcquisitionTiming::AcquiredAt),
      Field("complete", &AcquisitionTiming::Complete),
      Field("clock_synchronized", &AcquisitionTiming::ClockSynchronized));
};

template <>
struct Fields<CollectionPerformance> {
  static constexpr auto list = std::make_tuple(
      Field("requested_interval_seconds", &CollectionPerformance::RequestedIntervalSeconds),
      Field("acquisition_duration_ms", &CollectionPerformance::AcquisitionDurationMS),
      Field("successful_interval_ms", &CollectionPerformance::SuccessfulIntervalMS),
      Field("successful_samples", &CollectionPerformance::SuccessfulSamples),
      Field("missed_deadlines", &CollectionPerformance::MissedDeadlines, kOmitEmpty),
      Field("slower_than_requested", &CollectionPerformance::SlowerThanRequested));
};

}  // namespace sc::json
